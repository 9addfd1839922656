// Key sets fetched from an identity provider over HTTPS while the runner serves: by address and
// by discovery document, rotation, refetch on an unknown key, a provider that is down or
// misbehaves, certificates of another authority, and a CONNECT proxy.

#include "Harness.hpp"
#include "IssuerKey.hpp"

#include "support/ConnectProxy.hpp"
#include "support/IdentityProvider.hpp"
#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

// Ends with the line break because Harness::statusLine keeps it; without it no comparison could
// match.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kUnauthorized = "HTTP/1.1 401 Unauthorized\r\n";
const std::string kNotYet = "the keys to check the token are not available yet";
const std::string kDiscovery = "/.well-known/openid-configuration";

// The token goes in as it is, so the same text serves for good, unknown and made-up keys.
std::string getWith(const std::string& token) {
    return "GET /plant/t HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\n\r\n";
}

// A Server whose "@JWKS" has these members (besides the provider's CA as trusted certificates).
Harness::Model fetching(const std::string& members, const TestCertificate& trusted) {
    // Harness writes ca.pem into its folder and puts that folder in place of "$DIR" before the
    // runner starts. `members` must not be empty, since a comma follows it directly.
    return {.elements = R"("t": {"type": "double", "value": 1.5})",
            .endpoints = R"("/plant/t": "t")",
            .verification =
                R"("@JWKS": {)" + members + R"(, "trustedCertificates": "$DIR/ca.pem"})",
            .files = {{"ca.pem", trusted.certificatePem()}}};
}

std::string jwksUri(const std::string& url) {
    return R"("jwksUri": ")" + url + "\"";
}

// Waits for a line of standard output that starts with `start`; the line, or empty.
std::string loggedLine(Harness& server, const std::string& start) {
    // The runner logs on its own schedule, so the output is read again every 100 ms for up to 30
    // s. Each round searches from the beginning, so a line logged before the call is found too.
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        const std::string output = server.process().standardOutput();
        for (std::size_t at = output.find(start); at != std::string::npos;
             at = output.find(start, at + 1)) {
            // A match counts only at the start of a line, and only once its line break has
            // arrived; a half-captured line would otherwise be returned cut short, so it waits for
            // the next round.
            if (at == 0 || output[at - 1] == '\n') {
                const std::size_t end = output.find('\n', at);
                if (end != std::string::npos)
                    return output.substr(at, end - at);
            }
        }
    }
    // Callers compare or test the result, so a line that never comes shows up as a failed
    // expectation.
    return {};
}

// The Server cannot judge the token yet: no "invalid_token", which would make the client drop it.
std::string keysNotAvailable() {
    // Compared with the whole reply, so the length is taken from the text (49 bytes) and cannot
    // drift from it.
    return "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\n"
           "WWW-Authenticate: Bearer error_message=\"keys not available yet\"\r\nContent-Length: " +
           std::to_string(kNotYet.size()) + "\r\nContent-Type: text/plain;charset=utf-8\r\n\r\n" +
           kNotYet;
}

// GoogleTest builds a new fixture for each test, so the provider's request counts start afresh.
// Each Harness is local to a test body and is therefore destroyed, with its runner, before the
// provider it fetches from.
class FetchedKeySet : public testing::Test {
protected:
    // Must stay declared before `provider`, which is constructed from it.
    TestCertificate certificate;
    IdentityProvider provider{certificate};
    const IssuerKey first{"2026-11"};
    const IssuerKey second{"2026-12"};
};

TEST_F(FetchedKeySet, ByAddressWithRotationSeenThroughAnUnknownKey) {
    // The answer is set before the runner starts, as the first fetch may come at once.
    provider.answer("/keys", {.body = keySet({&first})});
    Harness server(fetching(jwksUri(provider.url("/keys")), certificate));
    const std::string named = "key set \"" + provider.url("/keys") + "\"";
    // Polls, because the runner may report ready before its first fetch is done.
    EXPECT_TRUE(server.becomes(getWith(first.token()), kOk));
    EXPECT_EQ(loggedLine(server, named), named + " fetched, key IDs in use: \"2026-11\"");

    // The provider rotates: the first token naming the new key is refused and asks for a fetch.
    provider.answer("/keys", {.body = keySet({&second})});
    // A single exchange, not becomes(): this first refusal is itself what is checked, and polling
    // would hide it.
    EXPECT_EQ(Harness::statusLine(server.exchange(getWith(second.token()))), kUnauthorized);
    EXPECT_TRUE(server.becomes(getWith(second.token()), kOk));
    EXPECT_EQ(Harness::statusLine(server.exchange(getWith(first.token()))), kUnauthorized);
    EXPECT_FALSE(loggedLine(server, named + " fetched, key IDs in use: \"2026-12\"").empty());
    // One fetch at the start and one for the unknown key. The first token, refused above, by then
    // names a key that the set lacks as well, yet it adds no third fetch.
    EXPECT_EQ(provider.requests("/keys"), 2);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(FetchedKeySet, ByDiscoveryDocument) {
    provider.answer("/keys", {.body = keySet({&first, &second})});
    // The issuer must equal the one the Server is configured with; "jwks_uri" then leads to the
    // second fetch, of "/keys".
    provider.answer(kDiscovery, {.body = R"({"issuer":")" + std::string(Harness::kIssuer) +
                                         R"(","jwks_uri":")" + provider.url("/keys") + "\"}"});
    Harness server(
        fetching(R"("openidConfigurationUri": ")" + provider.url(kDiscovery) + "\"", certificate));
    EXPECT_TRUE(server.becomes(getWith(second.token()), kOk));
    // Needs no polling: both keys come in one set, and the second was just accepted.
    EXPECT_EQ(Harness::statusLine(server.exchange(getWith(first.token()))), kOk);
}

TEST_F(FetchedKeySet, DiscoveryNamingAnotherIssuerIsRefused) {
    provider.answer("/keys", {.body = keySet({&first})});
    provider.answer(kDiscovery, {.body = R"({"issuer":"https://elsewhere.example","jwks_uri":")" +
                                         provider.url("/keys") + "\"}"});
    Harness server(
        fetching(R"("openidConfigurationUri": ")" + provider.url(kDiscovery) + "\"", certificate));
    const std::string named = "key set \"" + provider.url(kDiscovery) + "\"";
    EXPECT_EQ(loggedLine(server, named),
              named +
                  " not fetched (issuer): the discovery document names the issuer "
                  "\"https://elsewhere.example\", not the configured \"" +
                  std::string(Harness::kIssuer) + "\"; no keys yet, tokens are refused");
    EXPECT_EQ(server.exchange(getWith(first.token())), keysNotAvailable());
    // The issuer is checked before "jwks_uri" is followed, so a foreign document causes no request
    // for keys.
    EXPECT_EQ(provider.requests("/keys"), 0);
}

TEST_F(FetchedKeySet, AFloodOfMadeUpKeyIdsCausesAtMostOneFetch) {
    provider.answer("/keys", {.body = keySet({&first})});
    Harness server(fetching(jwksUri(provider.url("/keys")), certificate));
    ASSERT_TRUE(server.becomes(getWith(first.token()), kOk));
    // 1000 requests over kept connections, each token naming a key that the set lacks.
    const auto start = std::chrono::steady_clock::now();
    // Kept across iterations, so that the flood is not slowed by a TLS handshake for each request.
    std::unique_ptr<TlsClient> client;
    for (int i = 0; i < 1000; ++i) {
        if (!client)
            client = std::make_unique<TlsClient>(server.port());
        const IssuerKey madeUp("made-up-" + std::to_string(i));
        client->send(getWith(madeUp.token()));
        const std::string reply = client->readResponse();
        ASSERT_EQ(Harness::statusLine(reply), kUnauthorized);
        // The server may end a kept connection; dropping the client here makes the next iteration
        // connect anew instead of sending into a closed one.
        if (reply.find("Connection: close\r\n") != std::string::npos)
            client.reset();
    }
    // The first fetch, and one per 30 s that the flood lasted (under 10 s on a plain build).
    const auto windows = (std::chrono::steady_clock::now() - start) / 30s;
    // The division drops the remainder: a flood of 10 s gives 0 windows and a limit of 2 fetches,
    // one of 65 s gives 2 windows and a limit of 4.
    EXPECT_LE(provider.requests("/keys"), 2 + windows);
    EXPECT_EQ(Harness::statusLine(server.exchange(getWith(first.token()))), kOk);
}

TEST_F(FetchedKeySet, ProviderDownAtStartThenUp) {
    // Nothing listens on this port yet, but the model needs the address before the provider
    // exists. The fixture's own provider takes no part in this test.
    const int port = freeLoopbackPort();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/keys";
    Harness server(fetching(jwksUri(url), certificate));
    const std::string named = "key set \"" + url + "\"";
    const std::string failure = loggedLine(server, named + " not fetched (TCP): ");
    // Only the end is compared, as the reason after "(TCP): " is not fixed here.
    EXPECT_TRUE(failure.ends_with("; no keys yet, tokens are refused")) << failure;
    EXPECT_EQ(server.exchange(getWith(first.token())), keysNotAvailable());

    // Takes the very port the model names. Nothing tells the runner, so it has to try again by
    // itself within the 30 s that becomes() waits.
    IdentityProvider late(certificate, port);
    late.answer("/keys", {.body = keySet({&first})});
    EXPECT_TRUE(server.becomes(getWith(first.token()), kOk));
    EXPECT_EQ(server.stop(), 0);
}

// After a good set, each bad answer to a refetch keeps the keys in use.
TEST_F(FetchedKeySet, BadAnswersKeepTheLastGoodKeys) {
    struct Case {
        IdentityProvider::Answer answer;
        std::string failure; // the log line after "not fetched "
    };
    // Each answer fails for one reason. The blank body has 2097152 bytes, twice the limit; the
    // delayed one carries a good set, so only its lateness can refuse it; the redirect points to
    // its own path and so never ends.
    const std::vector<Case> cases{
        {{.status = 500}, "(HTTP status): HTTP status 500"},
        {{.body = "garbage"}, "(JSON): not JSON: syntax error at line 1 near: garbage"},
        {{.body = std::string(2 * 1024 * 1024, ' ')},
         "(size): the answer is larger than 1048576 bytes"},
        {{.body = keySet({&second}), .delay = 60s}, "(timeout): the answer took longer than 5 s"},
        {{.status = 307, .headers = {{"Location", "/keys"}}}, "(redirect): more than 3 redirects"},
    };
    // A new runner for each case starts with an empty log and a first fetch of its own, so no
    // earlier refetch can hold back the one under test.
    for (const Case& c : cases) {
        provider.answer("/keys", {.body = keySet({&first})});
        Harness server(fetching(jwksUri(provider.url("/keys")), certificate));
        ASSERT_TRUE(server.becomes(getWith(first.token()), kOk));
        // Swapped only after the good set is in use; earlier, the bad answer could hit the first
        // fetch, and there would be no keys to keep.
        provider.answer("/keys", c.answer);
        // The unknown key in this token is what sets off the refetch.
        EXPECT_EQ(Harness::statusLine(server.exchange(getWith(second.token()))), kUnauthorized);
        const std::string named = "key set \"" + provider.url("/keys") + "\" not fetched ";
        // Also waits for the refetch to end, so the request below is judged after the failure. The
        // slow case needs about 5 s of the 30 s allowed.
        EXPECT_EQ(loggedLine(server, named), named + c.failure + "; the keys in use stay");
        EXPECT_EQ(Harness::statusLine(server.exchange(getWith(first.token()))), kOk) << c.failure;
    }
}

TEST_F(FetchedKeySet, CertificateOfAnotherAuthorityIsRefused) {
    // Written as the runner's ca.pem, while the provider keeps presenting the fixture's
    // certificate.
    const TestCertificate otherAuthority;
    provider.answer("/keys", {.body = keySet({&first})});
    Harness server(fetching(jwksUri(provider.url("/keys")), otherAuthority));
    const std::string named = "key set \"" + provider.url("/keys") + "\" not fetched (TLS): ";
    const std::string line = loggedLine(server, named);
    EXPECT_NE(line.find("certificate not accepted: "), std::string::npos) << line;
    EXPECT_EQ(server.exchange(getWith(first.token())), keysNotAvailable());
    // The TLS handshake fails first, so no HTTP request reaches the provider.
    EXPECT_EQ(provider.requests("/keys"), 0);
}

TEST_F(FetchedKeySet, ThroughAConnectProxy) {
    // Declared before the server, so it outlives the runner that connects through it.
    const ConnectProxy proxy;
    provider.answer("/keys", {.body = keySet({&first})});
    Harness server(fetching(
        jwksUri(provider.url("/keys")) + R"(, "httpsProxy": ")" + proxy.url() + "\"", certificate));
    EXPECT_TRUE(server.becomes(getWith(first.token()), kOk));
    // Shows that the fetch really used the proxy; the accepted token alone would also fit a direct
    // connection.
    EXPECT_EQ(proxy.tunnels(), 1);
}

} // namespace
} // namespace korvane::test
