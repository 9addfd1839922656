// Soak run: many clients at once for a long time against korvane-host over real TLS, mixing
// reads, HEAD, writes, both batch forms and refused tokens (malformed, expired, signed with a
// foreign key). Every answer must be the one that kind of request gets when alone; the host's
// memory, threads and open files are compared before and after.
//
//   soak [--seconds 60] [--clients 64]
//
// Exit status 0 when every answer was as expected and the host gave back its threads and files
// and its memory did not grow by more than a tenth; 1 otherwise; 2 for a wrong command line.

#include "Harness.hpp"

#include "support/TestCertificate.hpp"

#include "jwt/Jwt.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvane::test::Harness;
using Clock = std::chrono::steady_clock;

// One kind of request with the exact reply it must get. The atomic counters are raised by all
// client threads at once, and they make the type neither copyable nor movable, so a vector of it
// must be given its size when it is built.
struct Kind {
    const char* name;
    std::string request;
    std::string expected;
    // Counts only replies equal to expected; the others go to wrong, so the two together make the
    // kind's total.
    std::atomic<long> answered{0};
    std::atomic<long> wrong{0};
};

// One snapshot of a process taken from /proc. The CPU time is cumulative since the process began,
// so only the difference of two snapshots tells what a run cost.
struct Resources {
    long rssKiB = 0;
    long threads = 0;
    long descriptors = 0;
    double cpuSeconds = 0;
};

// Finds "\nVmRSS:" for the name "VmRSS", then skips name.size() + 2 = 7 characters for the line
// break, the name and the colon. std::stol passes over the blanks and stops at the unit. A missing
// field gives -1.
long statusField(const std::string& status, const std::string& name) {
    const std::size_t at = status.find("\n" + name + ":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + name.size() + 2));
}

Resources resourcesOf(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::stringstream status;
    // The line break put in front lets the first line of the file match the "\n" that statusField
    // searches for.
    status << "\n" << std::ifstream(proc / "status").rdbuf();
    Resources resources{statusField(status.str(), "VmRSS"), statusField(status.str(), "Threads")};
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(proc / "fd"))
        ++resources.descriptors;
    // utime and stime are fields 14 and 15, counted after the command name in parentheses.
    std::string stat;
    std::getline(std::ifstream(proc / "stat"), stat);
    // The last ')' is sought because the command name may itself hold blanks or parentheses. Two
    // characters further on, field 3 begins.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skipped;
    // Skips fields 3 to 13, eleven words, so that the next two reads yield utime and stime.
    for (int field = 3; field < 14; ++field)
        fields >> skipped;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    // Both times are in clock ticks: 150 + 50 ticks at 100 per second make 2.00 s.
    resources.cpuSeconds = static_cast<double>(user + system) / sysconf(_SC_CLK_TCK);
    return resources;
}

// Waits until the idle host holds no more threads and descriptors than the baseline (closed
// connections take a moment to be noticed), at most half a minute.
Resources settled(pid_t pid, const Resources& baseline) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Resources now = resourcesOf(pid);
    while ((now.threads > baseline.threads || now.descriptors > baseline.descriptors) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = resourcesOf(pid);
    }
    // One more pause and a fresh reading follow whether the counts came down or the deadline
    // passed. A count still too high is returned as it is, and the caller's comparison judges it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return resourcesOf(pid);
}

// Puts any token text into the header unchanged, which is what the kinds with refused tokens need.
// Content-Length is sent only with a body.
std::string requestWithToken(const std::string& method, const std::string& target,
                             const std::string& token, const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                       "Authorization: Bearer " + token + "\r\n";
    if (!body.empty())
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Runs every client against the kinds in turn until the deadline; the number of answers.
long load(const Harness& server, std::vector<Kind>& kinds, int clients, Clock::duration length,
          std::vector<std::string>& samples) {
    std::mutex samplesMutex;
    std::atomic<long> total{0};
    const auto deadline = Clock::now() + length;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client)
        threads.emplace_back([&, client] {
            // Each client starts at its own index, so the kinds are mixed from the first moment:
            // with 8 kinds, client 3 begins with kind 3 and client 9 with kind 1. The deadline is
            // tested only between requests, so one already begun is still finished and counted.
            for (std::size_t i = static_cast<std::size_t>(client); Clock::now() < deadline; ++i) {
                Kind& kind = kinds[i % kinds.size()];
                std::string reply;
                try {
                    reply = server.exchange(kind.request);
                } catch (const std::exception& error) {
                    reply = std::string("(no answer: ") + error.what() + ")";
                }
                ++total;
                // The whole reply is compared, status line, headers and body, not just the status.
                if (reply == kind.expected) {
                    ++kind.answered;
                    continue;
                }
                ++kind.wrong;
                const std::lock_guard lock(samplesMutex);
                // The lock guards only this list. It keeps the first five replies over all calls
                // that are given the same vector.
                if (samples.size() < 5)
                    samples.push_back(std::string(kind.name) + ": " + reply.substr(0, 300));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    return total;
}

void print(const char* when, const Resources& resources) {
    std::printf("%-22s VmRSS %7ld KiB  threads %3ld  open files %3ld  CPU %8.2f s\n", when,
                resources.rssKiB, resources.threads, resources.descriptors, resources.cpuSeconds);
}

int usage() {
    std::cerr << "usage: soak [--seconds N] [--clients N]   (N >= 1; seconds at most 3000)\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    int clients = 64;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Refuses an unknown option and one without a value. A value that is not a number becomes
        // 0 in atoi and fails the range check below.
        if (i + 1 == argc || (option != "--seconds" && option != "--clients"))
            return usage();
        const int value = std::atoi(argv[++i]);
        (option == "--seconds" ? seconds : clients) = value;
    }
    // Tokens are made once and live an hour.
    if (seconds < 1 || seconds > 3000 || clients < 1)
        return usage();

    Harness server({
        .elements = R"("temp": {"type": "double", "value": 71.5, "attributes": {"unit": "degC"}},
                       "press": {"type": "uint64", "value": 3},
                       "setpoint": {"type": "double", "value": 20})",
        .endpoints = R"("/plant/temp": "temp", "/plant/line/press": "press",
                        "/plant/setpoint": "setpoint")",
        .serverMembers = R"("extraReadAttributes": ["unit"])",
    });
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // Expired an hour ago, far beyond any small allowance for clock differences.
    const std::string expired =
        server.token({{"iat", picojson::value(now - 7200)}, {"exp", picojson::value(now - 3600)}});
    const korvane::test::TestCertificate foreign;
    auto foreignToken = jwt::create();
    foreignToken.set_type("JWT")
        .set_payload_claim("iss", picojson::value(std::string(Harness::kIssuer)))
        .set_payload_claim("aud", picojson::value(std::string(Harness::kAudience)))
        .set_payload_claim("exp", picojson::value(now + 3600));
    // Issuer, audience and lifetime are in order, so the foreign key is what sets this token
    // apart.
    const std::string wronglySigned =
        foreignToken.sign(*jwt::algorithm::make_signer("ES256", foreign.privateKeyPem()));

    std::vector<Kind> kinds(8);
    kinds[0].name = "GET";
    kinds[0].request = server.request("GET", "/plant/temp");
    kinds[1].name = "HEAD";
    kinds[1].request = server.request("HEAD", "/plant/temp");
    kinds[2].name = "POST";
    // Writes only the setpoint, which no other kind reads; the expected answers of the reads
    // therefore hold while writes run beside them.
    kinds[2].request = server.request("POST", "/plant/setpoint", R"({"value": 21.5})");
    kinds[3].name = "batch GET";
    kinds[3].request = server.request("GET", "/plant/.batch-read?_=temp+line%2Fpress");
    kinds[4].name = "batch POST";
    kinds[4].request = server.request("POST", "/plant/.batch-read", R"(["temp", "line/press"])");
    kinds[5].name = "malformed token";
    kinds[5].request = requestWithToken("GET", "/plant/temp", "not.a.token");
    kinds[6].name = "expired token";
    kinds[6].request = requestWithToken("GET", "/plant/temp", expired);
    kinds[7].name = "foreign signature";
    kinds[7].request = requestWithToken("GET", "/plant/temp", wronglySigned);
    // Matched to kinds by index: a kind added or moved needs its status at the same place, and the
    // vector's size must follow.
    const char* statuses[] = {"200", "200", "204", "200", "200", "401", "401", "401"};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // The reply recorded here, with no other client running, is the measure for the load.
        // Checking its status first keeps an error answer from becoming the expected one.
        kinds[i].expected = server.exchange(kinds[i].request);
        if (!kinds[i].expected.starts_with("HTTP/1.1 " + std::string(statuses[i]) + " ")) {
            std::cerr << "soak: " << kinds[i].name << " answered alone:\n"
                      << kinds[i].expected << "\n";
            return 1;
        }
    }

    const pid_t pid = server.process().pid();
    const Resources started = resourcesOf(pid);
    // A short warm-up lets every worker thread of the kit and the allocator reach their
    // working size, so that the comparison after the run shows growth, not first use.
    std::vector<std::string> samples;
    load(server, kinds, clients, std::chrono::seconds(5), samples);
    const Resources before = settled(pid, started);
    // The clients of the warm-up have been joined, so nothing counts while the totals are set back
    // for the measured run.
    for (Kind& kind : kinds)
        kind.answered = kind.wrong = 0;

    std::printf("soak: %d clients for %d s against korvane-host (pid %d)\n", clients, seconds,
                static_cast<int>(pid));
    const auto start = Clock::now();
    const long total = load(server, kinds, clients, std::chrono::seconds(seconds), samples);
    // Measured rather than taken from the option, since the last requests end after the deadline.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before settling, so the CPU figure covers the load and not the idle wait after it.
    const Resources during = resourcesOf(pid);
    const Resources after = settled(pid, before);

    long wrong = 0;
    for (const Kind& kind : kinds) {
        std::printf("  %-18s %8ld as expected  %6ld not\n", kind.name, kind.answered.load(),
                    kind.wrong.load());
        wrong += kind.wrong;
    }
    std::printf("  %ld requests in %.1f s: %.0f per second, host CPU %.3f ms per request\n", total,
                elapsed, static_cast<double>(total) / elapsed,
                1000 * (during.cpuSeconds - before.cpuSeconds) / static_cast<double>(total));
    print("host at start", started);
    print("after warm-up (before)", before);
    print("after the run", after);
    for (const std::string& sample : samples)
        std::printf("  unexpected answer, %s\n", sample.c_str());

    // Threads and files may not grow at all; memory may by a tenth, so 50000 KiB before allows up
    // to 55000 after.
    const bool grew = after.threads > before.threads || after.descriptors > before.descriptors ||
                      after.rssKiB > before.rssKiB + before.rssKiB / 10;
    std::printf("soak: %s\n", wrong == 0 && !grew ? "passed"
                              : wrong != 0        ? "FAILED: unexpected answers"
                                                  : "FAILED: the host kept resources");
    // Stopped only after the last snapshot, which needs the live process. A status other than 0
    // makes the exit status 1, whatever the verdict printed above.
    const int status = server.stop();
    if (status != 0)
        std::printf("soak: korvane-host ended with status %d\n", status);
    return wrong == 0 && !grew && status == 0 ? 0 : 1;
}
