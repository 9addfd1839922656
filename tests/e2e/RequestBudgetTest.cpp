// The request budget over real TLS against the runner: a client past its budget is answered 429
// with Retry-After while another goes on, by token subject or by address, a batch counted by its
// endpoints, and the refusals counted on the metrics page. The budget refills so slowly that no
// request of a test is let through by the time it takes.

#include "Harness.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korvane::test {
namespace {

Harness::Model budgetModel(const std::string& by, const std::string& members = {}) {
    return {.elements = R"("t": {"type": "double", "value": 1.5},
                           "u": {"type": "double", "value": 2.5},
                           "v": {"type": "double", "value": 3.5})",
            .endpoints = R"("/plant/t": "t", "/plant/u": "u", "/plant/v": "v")",
            .serverMembers = R"("metricsPath": "/.metrics",
                                "requestBudget": {"perSecond": 0.001, "burst": 3)" +
                             by + "}" + members};
}

std::string getWith(const std::string& target, const std::string& token) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\n\r\n";
}

std::string tokenOf(const Harness& server, const std::string& subject) {
    return server.token({{"sub", picojson::value(subject)}});
}

TEST(RequestBudget, AClientPastItsBudgetWaitsWhileAnotherGetsEveryAnswer) {
    Harness server(budgetModel(""));
    TlsClient alice(server.port());
    TlsClient bob(server.port());
    const std::string aliceToken = tokenOf(server, "alice");
    const std::string bobToken = tokenOf(server, "bob");
    for (int i = 0; i < 3; ++i) {
        alice.send(getWith("/plant/t", aliceToken));
        EXPECT_EQ(Harness::statusLine(alice.readResponse()), "HTTP/1.1 200 OK\r\n") << i;
    }
    alice.send(getWith("/plant/t", aliceToken));
    const std::string refusal = alice.readResponse();
    EXPECT_EQ(Harness::statusLine(refusal), "HTTP/1.1 429 Too Many Requests\r\n");
    // Up to 1000 s until one request again, however long the test has taken.
    const std::size_t retry = refusal.find("\r\nRetry-After: ");
    ASSERT_NE(retry, std::string::npos) << refusal;
    const int seconds = std::stoi(refusal.substr(retry + 15));
    EXPECT_GT(seconds, 0);
    EXPECT_LE(seconds, 1000);
    for (int i = 0; i < 3; ++i) {
        bob.send(getWith("/plant/t", bobToken));
        EXPECT_EQ(Harness::statusLine(bob.readResponse()), "HTTP/1.1 200 OK\r\n") << i;
    }
    // A batch of three endpoints takes a whole burst.
    const std::string carolToken = tokenOf(server, "carol");
    EXPECT_EQ(
        Harness::statusLine(server.exchange(getWith("/plant/.batch-read?_=t+u+v", carolToken))),
        "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(Harness::statusLine(server.exchange(getWith("/plant/t", carolToken))),
              "HTTP/1.1 429 Too Many Requests\r\n");
    const std::string page = server.exchange(getWith("/.metrics", tokenOf(server, "scraper")));
    EXPECT_NE(page.find("korvane_webservice_refusals_total{reason=\"budget\"} 2\n"),
              std::string::npos)
        << page;
}

TEST(RequestBudget, ByClientEveryTokenFromOneAddressSharesItsBudget) {
    Harness server(budgetModel(R"(, "by": "client")"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Harness::statusLine(server.exchange(getWith("/plant/t", tokenOf(server, "a")))),
                  "HTTP/1.1 200 OK\r\n")
            << i;
    EXPECT_EQ(Harness::statusLine(server.exchange(getWith("/plant/t", tokenOf(server, "b")))),
              "HTTP/1.1 429 Too Many Requests\r\n");
}

// A token whose "sub" is an address text has a budget of its own, apart from that address's,
// which bad tokens sent from it have spent.
TEST(RequestBudget, ASubjectNamedLikeAnAddressDoesNotShareItsBudget) {
    Harness server(budgetModel(""));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Harness::statusLine(server.exchange(getWith("/plant/t", "forged"))),
                  "HTTP/1.1 401 Unauthorized\r\n")
            << i;
    EXPECT_EQ(Harness::statusLine(server.exchange(getWith("/plant/t", "forged"))),
              "HTTP/1.1 429 Too Many Requests\r\n");
    EXPECT_EQ(
        Harness::statusLine(server.exchange(getWith("/plant/t", tokenOf(server, "127.0.0.1")))),
        "HTTP/1.1 200 OK\r\n");
}

// Removed with everything in it.
struct Folder {
    Folder() : path(makeTemporaryFolder("korvane-budget-")) {}
    ~Folder() { std::filesystem::remove_all(path); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::filesystem::path path;
};

TEST(RequestBudget, RefusalsAreSummedInTheTrailAndWrittenToTheAccessLog) {
    const Folder folder;
    const std::string trail = utf8Text(folder.path / "audit.log");
    const std::string access = utf8Text(folder.path / "access.log");
    Harness server(budgetModel(
        "", R"(, "auditLog": {"file": )" + picojson::value(trail).serialize() +
                R"(}, "accessLog": {"file": )" + picojson::value(access).serialize() + "}"));
    const std::string token = tokenOf(server, "alice");
    for (int i = 0; i < 5; ++i)
        server.exchange(getWith("/plant/t", token));
    ASSERT_EQ(server.stop(), 0);
    int summed = 0;
    for (const std::string& line : linesOf(trail))
        if (line.find(R"("event":"budget-refusals")") != std::string::npos) {
            EXPECT_NE(line.find(R"("count":2)"), std::string::npos) << line;
            EXPECT_NE(line.find(R"("status":429)"), std::string::npos) << line;
            ++summed;
        }
    EXPECT_EQ(summed, 1);
    int logged = 0;
    for (const std::string& line : linesOf(access))
        logged += line.find(R"("refusal":"budget")") != std::string::npos ? 1 : 0;
    EXPECT_EQ(logged, 2);
}

} // namespace
} // namespace korvane::test
