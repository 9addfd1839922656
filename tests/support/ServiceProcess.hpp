// A real service program that a test starts (Prometheus, rsyslogd), its standard output and error
// going to a file; stopped with SIGTERM and waited for, at the latest by the destructor. POSIX
// only: the tests that run such services are skipped elsewhere.
//
//   ServiceProcess prometheus;
//   ASSERT_TRUE(prometheus.start("/usr/bin/prometheus", {"--config.file=..."}, folder / "log"));
//   ...
//   prometheus.stop();   // once it has ended, its connections are closed
#pragma once

#ifndef _WIN32

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvane::test {

class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess() { stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts the program with the arguments (the program's path comes first on its command
    // line), appending its output to `log`; false when it could not be started. Not while it runs.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& log);
    // Whether it has been started and not stopped.
    bool running() const { return pid_ != 0; }
    void stop();

private:
    pid_t pid_ = 0;
};

} // namespace korvane::test

#endif
