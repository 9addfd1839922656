#pragma once

#include <korvane/utils/tools/unique.hpp>

namespace korvane::runner {

// The request to stop the host, as the platform delivers it. On Linux and other POSIX systems it
// is SIGINT or SIGTERM; on Windows a console event (Ctrl+C, Ctrl+Break, the console closing) or
// the named event "Local\korvane-host-stop-PID" being set, which is how a supervisor without a
// shared console (a test, a service wrapper) stops the host.
//
// Constructed before any thread starts, so that on POSIX every thread inherits the blocked
// signals and only wait() receives them:
//   StopRequest stop;
//   ... start threads ...
//   stop.wait();
class StopRequest : private utils::tools::Unique {
public:
    StopRequest();
    ~StopRequest();

    // Returns once a stop has been requested.
    void wait();
};

} // namespace korvane::runner
