// Keeps the library this code is linked into loaded until the process ends.
//
//   Plugin::Plugin() { keepLibraryLoaded(); }   // while it loads, from its static object
//   keepLibraryLoadedForThreads();              // before leaving a thread of its code running
#pragma once

namespace korvane::plugins::webService {

// Where the library carries a C++ run time that cannot be unloaded safely; elsewhere nothing.
void keepLibraryLoaded() noexcept;

// On every platform: for a thread of the library's code that is left to end by itself (a name
// lookup that the system never ends), which must not find its code unloaded under it.
void keepLibraryLoadedForThreads() noexcept;

} // namespace korvane::plugins::webService
