// korvane-token: its tokens pass a running Server's gate, the keys it makes and the JSON Web Keys
// it prints are read back by PyJWT, and wrong command lines are refused.

#include "Harness.hpp"

#include "jwt/Algorithms.hpp"
#include "support/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

// A tool that has not ended after 30 seconds is stopped, and what stop() returns becomes the
// status. The members of a braced list are evaluated left to right, so both outputs are read after
// the process has been waited for or stopped.
Result runTokenTool(const std::vector<std::string>& arguments) {
    ChildProcess tool("korvane-token", arguments);
    const auto status = tool.waitForExit(std::chrono::seconds(30));
    return {status ? *status : tool.stop(), tool.standardOutput(), tool.standardError()};
}

// Takes off one line feed at most. The tool prints a token as a line, and a line feed left inside
// the Authorization header would end that header early.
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
    // Key, issuer, audience and key ID are those the Harness's Server expects, so the two tokens
    // below differ in their lifetime alone and a refusal can be put down to it.
    const std::vector<std::string> common = {"--alg",        "ES256",
                                             "--key",        utf8Text(server.signingKeyFile()),
                                             "--issuer",     std::string(Harness::kIssuer),
                                             "--audience",   std::string(Harness::kAudience),
                                             "--kid",        "k1",
                                             "--json-claim", "roles=[\"operator\"]"};

    const Result valid = runTokenTool(common);
    ASSERT_EQ(valid.status, 0) << valid.err;
    // Past the gate, the method is refused: the token was accepted.
    EXPECT_TRUE(put(withoutLineEnd(valid.out)).starts_with("HTTP/1.1 501 Not implemented\r\n"));

    std::vector<std::string> expiredArguments = common;
    // A negative lifetime puts the expiry a minute into the past, so no waiting is needed. It also
    // shows that a value starting with a dash is not taken for an option.
    expiredArguments.insert(expiredArguments.end(), {"--lifetime", "-60"});
    const Result expired = runTokenTool(expiredArguments);
    // Signing a token that has already expired is no error for the tool; refusing it is left to
    // the Server.
    ASSERT_EQ(expired.status, 0) << expired.err;
    EXPECT_TRUE(put(withoutLineEnd(expired.out)).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
}

TEST(TokenToolTest, WrongCommandLinesExitWithStatus2AndSayWhy) {
    // The key files named here need not exist: a wrong command line is refused with status 2
    // before a key is opened, while a key that cannot be opened gives 1. Values are also checked
    // before missing options, so "--lifetime soon" is reported although --alg is absent.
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
        {{"--generate", "--jwk", "k.pem"},
         "give only one of --generate, --jwk, --help and --version"},
        {{"--jwk", "k.pem", "--alg", "HS256"},
         "--jwk takes a public key, which HS256 does not have"},
        {{"--jwk", "k.pem", "--alg", "ES256", "--key", "k.pem"},
         "--jwk reads its own FILE, without --key or --secret-file"},
        {{"--generate", "--alg", "ES256", "--key", "k.pem", "--audience", "web"},
         "--audience is for signing a token, not for --generate or --jwk"},
        {{"--generate", "--alg", "HS256", "--key", "k.pem"},
         "HS256 signs with --secret-file, not --key"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(message);
        const Result result = runTokenTool(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // Compares the whole of standard error, so a second message or a missing hint fails as
        // well.
        EXPECT_EQ(result.err, "korvane-token: " + message + "\nTry \"korvane-token --help\".\n");
    }
}

TEST(TokenToolTest, HelpListsEveryOption) {
    const Result help = runTokenTool({"--help"});
    EXPECT_EQ(help.status, 0);
    // Looks for the text anywhere in the help, so a mention inside another option's paragraph is
    // enough here. "--claim" is not found within "--json-claim", which has a single dash before
    // "claim".
    for (const char* option :
         {"--alg", "--key", "--secret-file", "--issuer", "--audience", "--lifetime", "--no-expiry",
          "--not-before", "--kid", "--claim", "--json-claim"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The words of the help's paragraph of an option: from its line to the next option's.
std::vector<std::string> paragraphWords(const std::string& help, const std::string& option) {
    // The line feed, the two spaces before and the space after tie the match to the line that
    // introduces the option; a mention in running text does not match.
    const std::size_t from = help.find("\n  " + option + " ");
    if (from == std::string::npos)
        return {};
    // The search for the next option starts one past the match, or it would find this option's own
    // line again. If no other option follows, the count is larger than what is left and substr
    // stops at the end of the help.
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
        // "HS512)," loses both marks and becomes "HS512". Marks in front stay, so "(ES256" is not
        // counted.
        while (!word.empty() && (word.back() == ',' || word.back() == ')'))
            word.pop_back();
        const bool spelt = std::all_of(word.begin(), word.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
        // The digit keeps out words such as "JSON" or "FILE", and also a word trimmed to nothing,
        // for which all_of is true. A bare number such as 3600 passes, so mentioning one in these
        // paragraphs of the help would fail the comparison of the sets.
        if (spelt && word.find_first_of("0123456789") != std::string::npos)
            names.insert(word);
    }
    return names;
}

TEST(TokenToolTest, HelpNamesTheAlgorithmsOfTheTable) {
    const Result help = runTokenTool({"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> all;
    std::set<std::string> hmac;
    // The expectation is built from the library's own table, so an algorithm added there without a
    // word in the help makes this test fail.
    for (const auto& entry : jwt::algorithm::algorithms) {
        all.emplace(entry.name);
        if (entry.family == jwt::algorithm::key_family::hmac)
            hmac.emplace(entry.name);
    }
    const std::vector<std::string> alg = paragraphWords(help.out, "--alg");
    EXPECT_EQ(algorithmNames(alg), all);
    // A name whose tokens carry another "alg" says which.
    for (const auto& entry : jwt::algorithm::algorithms) {
        if (entry.alg() != entry.name) {
            // Searches the untrimmed words, because the closing parenthesis is what tells the
            // "alg" given in brackets from a name in the list.
            EXPECT_NE(std::find(alg.begin(), alg.end(), std::string(entry.alg()) + ")"), alg.end())
                << entry.name;
        }
    }
    // --key is for every algorithm but the HMAC ones, which it names.
    EXPECT_EQ(algorithmNames(paragraphWords(help.out, "--key")), hmac);
}

TEST(TokenToolTest, PrintsTheVersionOfTheBuild) {
    const Result version = runTokenTool({"--version"});
    EXPECT_EQ(version.status, 0);
    // The version is joined in when this test is compiled, so the test and the tool have to come
    // from the same build.
    EXPECT_EQ(version.out, "korvane-token " KORVANE_VERSION "\n");
}

#ifndef _WIN32
// Binary, so that secrets and keys compare byte for byte. A file that cannot be opened gives an
// empty string.
std::string readText(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Runs PyJWT (Debian's python3-jwt) over the cases; its report, one line per case.
std::string checkWithPyJwt(const TestCertificate& folder, const picojson::array& cases) {
    const std::filesystem::path file =
        folder.writeFile("cases.json", picojson::value(cases).serialize());
    // The shell runs this, hence the quotes around the paths, which keep spaces but not a single
    // quote. Python's standard error goes into the report too, so a traceback shows up in the
    // failed comparison.
    const std::string command =
        "/usr/bin/python3 '" KORVANE_TEST_DATA "/jwk_check.py' '" + file.string() + "' 2>&1";
    std::string report;
    // If the command cannot be started, the report stays empty and so differs from the expected
    // lines.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            report.append(buffer, n);
        // Adds a line so that the comparison fails even when the script printed "ok" for each case
        // and then ended with an error.
        if (pclose(pipe) != 0)
            report += "(exit status not 0)\n";
    }
    return report;
}

// The part common to all cases; the caller adds what the token is checked with, a "secret" or a
// "jwk".
picojson::object jwtCase(const std::string& name, const std::string& alg,
                         const std::string& token) {
    return {{"name", picojson::value(name)},
            {"alg", picojson::value(alg)},
            {"token", picojson::value(withoutLineEnd(token))}};
}

// For every algorithm: --generate makes a key, a token is signed with it, and PyJWT checks the
// token with the JWK that --jwk prints of the public key (for HMAC, with the secret). A JWK of a
// certificate carries it in "x5c".
TEST(TokenToolTest, GeneratedKeysAndTheirJwksAreReadBackByPyJwt) {
    const TestCertificate folder;
    picojson::array cases;
    std::string expected;
    for (const auto& entry : jwt::algorithm::algorithms) {
        const std::string name(entry.name);
        SCOPED_TRACE(name);
        const bool hmac = entry.family == jwt::algorithm::key_family::hmac;
        // One file per algorithm in a fresh folder, since --generate refuses to write over an
        // existing file.
        const std::string keyFile = (folder.path().parent_path() / (name + ".key")).string();
        const Result generated =
            runTokenTool({"--generate", "--alg", name, hmac ? "--secret-file" : "--key", keyFile});
        ASSERT_EQ(generated.status, 0) << generated.err;
        // One algorithm gets a key ID with quotes in it, to show that it is escaped both in the
        // token and in the printed JWK. The others go without and use the thumbprint.
        const std::vector<std::string> kid =
            name == "ES384" ? std::vector<std::string>{"--kid", "given \"kid\""}
                            : std::vector<std::string>{};
        std::vector<std::string> sign = {"--alg", name, hmac ? "--secret-file" : "--key", keyFile};
        sign.insert(sign.end(), kid.begin(), kid.end());
        picojson::object check;
        if (hmac) {
            // An HMAC secret has no public half, so nothing is printed and the secret is found in
            // the file alone.
            EXPECT_EQ(generated.out, "");
            const std::string secret = readText(keyFile);
            // These are the lengths of unpadded Base64 for as many bytes as the digest has: 32
            // bytes give 43 characters, 48 give 64 and 64 give 86. A line end in the file would
            // make the secret one longer.
            EXPECT_EQ(secret.size(), (entry.digest == std::string("SHA256")   ? 43u
                                      : entry.digest == std::string("SHA384") ? 64u
                                                                              : 86u));
            check = jwtCase(name, name, runTokenTool(sign).out);
            check.emplace("secret", picojson::value(secret));
        } else {
            // For the other families --generate prints the public key and keeps the private one in
            // the key file. The printed key is saved because --jwk reads a file.
            const std::filesystem::path publicKey = folder.writeFile(name + ".pub", generated.out);
            std::vector<std::string> jwk = {"--jwk", publicKey.string(), "--alg", name};
            jwk.insert(jwk.end(), kid.begin(), kid.end());
            const Result printed = runTokenTool(jwk);
            ASSERT_EQ(printed.status, 0) << printed.err;
            picojson::value value;
            // picojson::parse returns its error message, so an empty string means success.
            ASSERT_EQ(picojson::parse(value, printed.out), "") << printed.out;
            // Without --kid the token names the key by the JWK's thumbprint.
            if (kid.empty())
                sign.insert(sign.end(), {"--kid", value.get("kid").to_str()});
            // Signed after the JWK has been printed, because without a given key ID the token
            // takes its "kid" from there.
            check = jwtCase(name, name, runTokenTool(sign).out);
            check.emplace("jwk", value);
            check.emplace("thumbprint", picojson::value(kid.empty()));
        }
        cases.emplace_back(check);
        // Grows in step with the cases, as the report is compared as one text and the order
        // counts.
        expected += name + ": ok\n";
    }

    // The certificate's file serves twice, as the source of the JWK and, below, as the signing
    // key, so it has to hold both the certificate and its private key.
    const Result certificateJwk =
        runTokenTool({"--jwk", folder.path().string(), "--alg", "ES256", "--kid", "server"});
    ASSERT_EQ(certificateJwk.status, 0) << certificateJwk.err;
    picojson::value value;
    ASSERT_EQ(picojson::parse(value, certificateJwk.out), "");
    EXPECT_TRUE(value.contains("x5c"));
    picojson::object check = jwtCase(
        "certificate", "ES256",
        runTokenTool({"--alg", "ES256", "--key", folder.path().string(), "--kid", "server"}).out);
    check.emplace("jwk", value);
    cases.emplace_back(check);
    expected += "certificate: ok\n";

    EXPECT_EQ(checkWithPyJwt(folder, cases), expected);
}

TEST(TokenToolTest, GenerateWritesNoKeyOverAnExistingFile) {
    const TestCertificate folder;
    const std::string before = readText(folder.path());
    const Result result =
        runTokenTool({"--generate", "--alg", "ES256", "--key", folder.path().string()});
    // Status 1, not 2: the command line is right and the work itself fails.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "korvane-token: \"" + folder.path().string() +
                              "\" exists already; no key is written over it\n");
    // The message alone would not prove that the file was left as it was, so its bytes are
    // compared with those from before.
    EXPECT_EQ(readText(folder.path()), before);
}

TEST(TokenToolTest, JwkRefusesAKeyOfAnotherAlgorithm) {
    const TestCertificate folder;
    // The key in this file signs ES256, an elliptic curve algorithm, while RS256 needs an RSA key.
    // The mismatch shows once the key has been read, hence status 1 and no hint about --help.
    const Result result = runTokenTool({"--jwk", folder.path().string(), "--alg", "RS256"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "korvane-token: the key is not one for RS256\n");
}
#endif

// Needs neither Python nor a POSIX shell, so it stands outside the condition above and runs on
// Windows too.
TEST(TokenToolTest, UnreadableKeyExitsWithStatus1) {
    const Result result = runTokenTool({"--alg", "ES256", "--key", "/nonexistent/korvane/key.pem"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "korvane-token: cannot open \"/nonexistent/korvane/key.pem\"\n");
}

} // namespace
} // namespace korvane::test
