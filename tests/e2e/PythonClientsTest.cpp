// Python's requests.Session and http.client, each keeping its connection as it does by default,
// against the real runner: no request fails, whether the Server keeps connections (one
// connection carries every request) or closes each after its answer (it says so every time, and
// the clients open a new one). The client script is data/python_clients.py, run by Debian's
// python3 with python3-requests; on Windows, under Wine, the test is skipped.

#include "Harness.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace korvane::test {
namespace {

#ifdef _WIN32
TEST(PythonClientsTest, RunOnLinuxOnly) {
    GTEST_SKIP() << "the clients are Linux's python3";
}
#else
const Harness::Model kModel{
    .elements = R"("setpoint": {"type": "double"})",
    .endpoints = R"("/plant/setpoint": "setpoint")",
};

constexpr const char* kClients[] = {"requests.Session", "http.client"};

// What the script reported: its exit status, its output, and per client the counts it named
// (ok, failed, connections, close).
struct ClientsReport {
    int status = -1;
    std::string output;
    std::map<std::string, std::map<std::string, int>> clients;

    int count(const std::string& client, const std::string& name) const {
        const auto tally = clients.find(client);
        if (tally == clients.end() || !tally->second.contains(name))
            return -1;
        return tally->second.at(name);
    }
};

// Runs the script against the Server with `pairs` write-and-read pairs per client.
ClientsReport runClients(const Harness& server, int pairs) {
    const std::string command = "/usr/bin/python3 '" KORVANE_TEST_DATA "/python_clients.py' " +
                                std::to_string(server.port()) + " " + server.token() + " " +
                                std::to_string(pairs);
    ClientsReport report;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return report;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        report.output.append(buffer, n);
    report.status = pclose(pipe);

    // "NAME: ok=N failed=N connections=N close=N", one line per client.
    std::istringstream lines(report.output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        auto& tally = report.clients[line.substr(0, colon)];
        std::istringstream fields(line.substr(colon + 2));
        for (std::string field; fields >> field;) {
            const std::size_t equals = field.find('=');
            if (equals != std::string::npos)
                tally[field.substr(0, equals)] = std::stoi(field.substr(equals + 1));
        }
    }
    return report;
}

constexpr int kPairs = 500;

// Runs both clients against the Server; each gets every one of its answers right, on as many
// connections as given. The test goes on with the report when the script ran.
ClientsReport expectEveryCallAnswered(const Harness& server, int connections) {
    const ClientsReport report = runClients(server, kPairs);
    EXPECT_EQ(report.status, 0) << report.output;
    for (const std::string client : kClients) {
        SCOPED_TRACE(client + "\n" + report.output);
        EXPECT_EQ(report.count(client, "ok"), 2 * kPairs);
        EXPECT_EQ(report.count(client, "failed"), 0);
        EXPECT_EQ(report.count(client, "connections"), connections);
    }
    return report;
}

TEST(PythonClientsTest, KeptConnectionCarriesEveryRequest) {
    const Harness server(kModel);
    expectEveryCallAnswered(server, 1);
}

TEST(PythonClientsTest, ServerThatKeepsNoConnectionSaysSoOnEveryAnswer) {
    // Every request costs a TLS handshake here.
    const Harness server({.elements = kModel.elements,
                          .endpoints = kModel.endpoints,
                          .serverMembers = R"("keepAliveTimeout": 0)"});
    const ClientsReport report = expectEveryCallAnswered(server, 2 * kPairs);
    for (const std::string client : kClients) {
        EXPECT_EQ(report.count(client, "close"), 2 * kPairs) << client << "\n" << report.output;
    }
}
#endif

} // namespace
} // namespace korvane::test
