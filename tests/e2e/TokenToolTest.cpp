// korvane-token: its tokens pass a running Server's gate, and wrong command lines are refused.

#include "Harness.hpp"

#include "jwt/Algorithms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

// The outcome of one run: status is the exit status, and out and err hold the whole text of each
// stream with its line ends kept, so the tests can compare exact output.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Waits up to 30 seconds for the tool to end by itself. If that wait gives no status, stop() ends
// the run and supplies one, so a hanging tool shows up as a wrong status instead of blocking the
// suite.
Result runTokenTool(const std::vector<std::string>& arguments) {
    ChildProcess tool("korvane-token", arguments);
    const auto status = tool.waitForExit(std::chrono::seconds(30));
    // Braced initialisers are evaluated left to right, so stop() has run before the two streams
    // are read. Reordering the fields of Result would change that.
    return {status ? *status : tool.stop(), tool.standardOutput(), tool.standardError()};
}

// The token goes into the middle of a header line, where a line feed left at its end would break
// the request. Just one '\n' is removed: "abc\n" becomes "abc", and an empty output stays empty.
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
    // Key, issuer and audience come from the harness, so the token matches what the server
    // expects, and any refusal below must come from the lifetime.
    const std::vector<std::string> common = {"--alg",        "ES256",
                                             "--key",        server.signingKeyFile().string(),
                                             "--issuer",     std::string(Harness::kIssuer),
                                             "--audience",   std::string(Harness::kAudience),
                                             "--kid",        "k1",
                                             "--json-claim", "roles=[\"operator\"]"};

    const Result valid = runTokenTool(common);
    // An assertion that stops the test, because without a token the request below would fail for
    // an unrelated reason; the tool's own error text is shown instead.
    ASSERT_EQ(valid.status, 0) << valid.err;
    // Past the gate, the method is refused: the token was accepted.
    EXPECT_TRUE(put(withoutLineEnd(valid.out)).starts_with("HTTP/1.1 501 Not implemented\r\n"));

    // The same arguments plus a lifetime of -60 seconds, so the expiry lies a minute in the past.
    // The tool must accept the negative number and exit with 0; refusing the token is left to the
    // server.
    std::vector<std::string> expiredArguments = common;
    expiredArguments.insert(expiredArguments.end(), {"--lifetime", "-60"});
    const Result expired = runTokenTool(expiredArguments);
    ASSERT_EQ(expired.status, 0) << expired.err;
    EXPECT_TRUE(put(withoutLineEnd(expired.out)).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
}

TEST(TokenToolTest, WrongCommandLinesExitWithStatus2AndSayWhy) {
    // None of these rows needs a readable key file. The rows with a bad --lifetime or --claim also
    // lack --alg, yet expect the complaint about the value: an option's own form is checked before
    // missing options are reported.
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
        // Standard output must stay empty on a refusal, so a caller that captures it as a token
        // gets nothing. The message and the hint both go to standard error.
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
          "--not-before", "--kid", "--claim", "--json-claim"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The words of the help's paragraph of an option: from its line to the next option's.
std::vector<std::string> paragraphWords(const std::string& help, const std::string& option) {
    // The line break and two spaces before the name, and the space after it, match just the line
    // that introduces the option, not a mention inside another paragraph. An option that is not
    // found gives no words, which then fails the callers' comparisons.
    const std::size_t from = help.find("\n  " + option + " ");
    if (from == std::string::npos)
        return {};
    // The search for the next option starts one character on, or it would find this paragraph's
    // own start and give an empty text. For the last option find returns npos, and substr cuts the
    // huge length down to the end of the help.
    std::istringstream paragraph(help.substr(from, help.find("\n  --", from + 1) - from));
    std::vector<std::string> words;
    for (std::string word; paragraph >> word;)
        words.push_back(word);
    return words;
}

// The words that are spelt like an algorithm name: capitals and digits, with a digit.
std::set<std::string> algorithmNames(const std::vector<std::string>& words) {
    std::set<std::string> names;
    for (std::string word : words) {
        // Closing punctuation is trimmed, so "ES256)," counts as ES256. An opening bracket or a
        // full stop is not, so "(ES256" and "ES256." are passed over.
        while (!word.empty() && (word.back() == ',' || word.back() == ')'))
            word.pop_back();
        const bool spelt = std::all_of(word.begin(), word.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
        // The digit keeps out capitals such as "PEM", and also the empty word, for which all_of is
        // true. A bare number would count as a name, so the paragraphs compared here must not
        // contain one.
        if (spelt && word.find_first_of("0123456789") != std::string::npos)
            names.insert(word);
    }
    return names;
}

// Compares the help with the algorithm table as sets, so both a name missing from the help and one
// that the table lacks fail. A new table entry needs its name in the help text.
TEST(TokenToolTest, HelpNamesTheAlgorithmsOfTheTable) {
    const Result help = runTokenTool({"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> all;
    std::set<std::string> hmac;
    for (const auto& entry : jwt::algorithm::algorithms) {
        all.emplace(entry.name);
        if (entry.family == jwt::algorithm::key_family::hmac)
            hmac.emplace(entry.name);
    }
    const std::vector<std::string> alg = paragraphWords(help.out, "--alg");
    EXPECT_EQ(algorithmNames(alg), all);
    // A name whose tokens carry another "alg" says which.
    for (const auto& entry : jwt::algorithm::algorithms) {
        // The help must hold the other name directly before a closing bracket, as a word of its
        // own; a comma after that bracket would already break the match.
        if (entry.alg() != entry.name) {
            EXPECT_NE(std::find(alg.begin(), alg.end(), std::string(entry.alg()) + ")"), alg.end())
                << entry.name;
        }
    }
    // --key is for every algorithm but the HMAC ones, which it names.
    EXPECT_EQ(algorithmNames(paragraphWords(help.out, "--key")), hmac);
}

// The command line is complete and well formed, so the run gets as far as opening the file. That
// failure has its own status, 1 instead of 2, and its message carries no hint to read the help.
TEST(TokenToolTest, UnreadableKeyExitsWithStatus1) {
    const Result result = runTokenTool({"--alg", "ES256", "--key", "/nonexistent/korvane/key.pem"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "korvane-token: cannot open \"/nonexistent/korvane/key.pem\"\n");
}

} // namespace
} // namespace korvane::test
