// korvane-token: its tokens pass a running Server's gate, and wrong command lines are refused.

#include "Harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result runTokenTool(const std::vector<std::string>& arguments) {
    ChildProcess tool("korvane-token", arguments);
    const auto status = tool.waitForExit(std::chrono::seconds(30));
    return {status ? *status : tool.stop(), tool.standardOutput(), tool.standardError()};
}

std::string withoutLineEnd(std::string text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(TokenToolTest, TokensPassTheGateUnlessExpired) {
    Harness server({.elements = R"("t": {"type": "double"})", .endpoints = R"("/t": "t")"});
    const auto put = [&](const std::string& token) {
        return server.exchange("PUT /t HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                               token + "\r\n\r\n");
    };
    const std::vector<std::string> common = {"--alg",        "ES256",
                                             "--key",        server.signingKeyFile().string(),
                                             "--issuer",     std::string(Harness::kIssuer),
                                             "--audience",   std::string(Harness::kAudience),
                                             "--kid",        "k1",
                                             "--json-claim", "roles=[\"operator\"]"};

    const Result valid = runTokenTool(common);
    ASSERT_EQ(valid.status, 0) << valid.err;
    // Past the gate, the method is refused: the token was accepted.
    EXPECT_TRUE(put(withoutLineEnd(valid.out)).starts_with("HTTP/1.1 501 Not implemented\r\n"));

    std::vector<std::string> expiredArguments = common;
    expiredArguments.insert(expiredArguments.end(), {"--lifetime", "-60"});
    const Result expired = runTokenTool(expiredArguments);
    ASSERT_EQ(expired.status, 0) << expired.err;
    EXPECT_TRUE(put(withoutLineEnd(expired.out)).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
}

TEST(TokenToolTest, WrongCommandLinesExitWithStatus2AndSayWhy) {
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{}, "missing --alg"},
        {{"--alg", "ES256"}, "missing --key"},
        {{"--alg", "EdDSA", "--key", "/k"}, "unknown algorithm \"EdDSA\""},
        {{"--alg", "HS256", "--key", "/k"}, "HS256 signs with --secret-file, not --key"},
        {{"--alg", "RS256", "--secret-file", "/k"}, "RS256 signs with --key, not --secret-file"},
        {{"--alg", "RS256", "--key", "/k", "--key", "/k"},
         "give one of --key and --secret-file, once"},
        {{"--alg"}, "option --alg needs a value"},
        {{"--lifetime", "soon"}, "--lifetime needs a whole number of seconds, not \"soon\""},
        {{"--claim", "roles"}, "--claim needs NAME=VALUE, not \"roles\""},
        {{"--json-claim", "roles=[1,"}, "the value of claim \"roles\" is not valid JSON"},
        {{"--no-expiry=yes"}, "option --no-expiry takes no value"},
        {{"--colour"}, "unknown option \"--colour\""},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(message);
        const Result result = runTokenTool(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "korvane-token: " + message + "\nTry \"korvane-token --help\".\n");
    }
}

TEST(TokenToolTest, HelpListsEveryOption) {
    const Result help = runTokenTool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--alg", "--key", "--secret-file", "--issuer", "--audience", "--lifetime", "--no-expiry",
          "--not-before", "--kid", "--claim", "--json-claim", "ED25519", "HS512"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(TokenToolTest, UnreadableKeyExitsWithStatus1) {
    const Result result = runTokenTool({"--alg", "ES256", "--key", "/nonexistent/korvane/key.pem"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "korvane-token: cannot open \"/nonexistent/korvane/key.pem\"\n");
}

} // namespace
} // namespace korvane::test
