// Keeps the library this code is linked into loaded until the process ends, where the library
// carries a C++ run time that cannot be unloaded safely; elsewhere it does nothing. A plug-in
// calls it while it loads, from its static object:
//
//   Plugin::Plugin() { keepLibraryLoaded(); }
#pragma once

namespace korvane::plugins::webService {

void keepLibraryLoaded() noexcept;

} // namespace korvane::plugins::webService
