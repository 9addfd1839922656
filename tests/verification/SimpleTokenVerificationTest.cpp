/*
 * Takes a verification method through its steps against real key files: settings are loaded from
 * JSON, prepare() reads the key file, and verify() then judges decoded tokens. Where a test needs
 * a working method, prepared() does the first two steps in that order, and verifyMessage() turns
 * the verdict into text, "no error" meaning acceptance. Tokens come from signedToken(), so a test
 * sets the key that signs against the key in the file. The key file lies in a ScratchFolder owned
 * by the test, and rewriting it changes what the next prepare() reads.
 */
#include "verification/SimpleTokenVerification.hpp"

#include <gtest/gtest.h>

#include "VerificationFixtures.hpp"
#include "jwt/Builder.hpp"

namespace korvane::plugins::webService::test {
namespace {

using jwt::test::AlgorithmCase;
using jwt::test::readData;

// A key file method for the table name, prepared with a key file of that content.
std::unique_ptr<SimpleTokenVerification>
prepared(const ScratchFolder& folder, const std::string& name, const std::string& keyText) {
    // The lookup result is dereferenced without a check, so name must be one that the algorithm
    // table holds.
    auto v = std::make_unique<SimpleTokenVerification>(*jwt::algorithm::find_algorithm(name));
    // The path inside the folder is fixed, so a later call with the same folder replaces the key
    // file that an earlier method was configured with. configText() gives forward slashes, which
    // need no escaping in JSON.
    loadSettings(*v, "{\"keyFile\": \"" +
                         configText(folder.write(kNonAsciiFolder + "/key", keyText)) + "\"}");
    v->prepare();
    return v;
}

// The token is decoded inside the guarded call, so a text that cannot be decoded also comes back
// as a message instead of ending the test.
std::string verifyMessage(const AbstractTokenVerification& v, const std::string& token) {
    return messageOf([&] { v.verify(DecodedToken(token)); });
}

TEST(SimpleTokenVerificationConfig, KeyFilePathErrors) {
    ScratchFolder folder;
    const std::string dir = folder.path().generic_string();
    struct Case {
        std::string json;
        std::string message;
        std::uint32_t line;
    };
    std::vector<Case> cases{
        {"{\n}", "missing key file path in web service server authentication", 1},
        {"{\n\"keyFile\": \"\"}", "empty key file path in web service server authentication", 2},
        {"{\"keyFile\": \"keys/issuer.pem\"}", "key file path must be an absolute path", 1},
        {"{\"keyFile\": \"C:issuer.pem\"}", "key file path must be an absolute path", 1},
        {"{\"keyFile\": \"\\\\issuer.pem\"}", "key file path must be an absolute path", 1},
        {"{\"keyFile\": \"" + dir + "/none.pem\"}",
         "key file \"" + dir + "/none.pem\" of web service server authentication does not exist",
         1},
        {"{\"keyFile\": \"" + dir + "\"}",
         "key file \"" + dir + "\" of web service server authentication is not a file", 1},
        {"{\"keyFile\": \"" + folder.write("k", "x").generic_string() +
             "\",\n\"algorithm\": \"RS256\"}",
         "unknown parameter \"algorithm\"", 2},
    };
#ifndef _WIN32
    // A device. On Windows the standard library finds none (its status of NUL fails), so there the
    // folder above is the one thing that is there and is not a file.
    cases.push_back({"{\"keyFile\": \"/dev/null\"}",
                     "key file \"/dev/null\" of web service server authentication is not a file",
                     1});
#endif
    for (const auto& c : cases) {
        // A new object for each case, so that no setting accepted in one case can hide an error in
        // the next.
        SimpleTokenVerification v(*jwt::algorithm::find_algorithm("RS256"));
        const ConfigError e = configError(c.json, [&v](const utils::json::decoder::Value& value) {
            v.loadConfig(value.asObject());
        });
        EXPECT_EQ(e.message, c.message) << c.json;
        EXPECT_EQ(e.line, c.line) << c.json;
    }
    SimpleTokenVerification v(*jwt::algorithm::find_algorithm("RS256"));
    const ConfigError notString =
        configError("{\"keyFile\": 5}", [&v](const utils::json::decoder::Value& value) {
            v.loadConfig(value.asObject());
        });
    // The wording for a wrong JSON type is left open. A line other than 0 shows that the error
    // carried a place, as configError() returns 0 for one without.
    EXPECT_NE(notString.line, 0u);
}

class SimpleTokenVerificationTest : public testing::TestWithParam<AlgorithmCase> {
protected:
    ScratchFolder folder;
};

TEST_P(SimpleTokenVerificationTest, AcceptsOnlyItsKeyAndAlgorithm) {
    const AlgorithmCase& c = GetParam();
    const auto v = prepared(folder, c.name, c.verifyingKey());
    const std::string token = signedToken(c.name, c.signingKey());
    EXPECT_EQ(verifyMessage(*v, token), "no error");

    // Refusals are worded by family: HMAC and ES algorithms report an invalid signature, the
    // others a failed final step of the verification.
    const bool compares = c.hmac() || c.name.starts_with("ES");
    const std::string refusal =
        compares ? "invalid signature" : "failed to verify signature: VerifyFinal failed";
    std::string altered = token;
    // This is the fifth character of the signature. The last one would be a poor choice, as it can
    // hold bits that decoding drops: 32 bytes take 43 characters, and the last carries only 4 bits
    // of data. Swapping to 'B' when it is already 'A' makes sure that the text changes.
    char& ch = altered[token.rfind('.') + 5];
    ch = ch == 'A' ? 'B' : 'A';
    EXPECT_EQ(verifyMessage(*v, altered), refusal);
    EXPECT_EQ(verifyMessage(*prepared(folder, c.name, c.otherVerifyingKey()), token), refusal);

    // Picks an HMAC algorithm that differs from the one under test: HS512 for HS256, and HS256 for
    // the rest, HS512 included.
    const std::string otherAlg = c.alg == "HS256" ? "HS512" : "HS256";
    EXPECT_EQ(verifyMessage(*v, signedToken(otherAlg, "secret")), "wrong algorithm");
}

INSTANTIATE_TEST_SUITE_P(All, SimpleTokenVerificationTest,
                         testing::ValuesIn(jwt::test::allAlgorithms()), jwt::test::caseName);

// A token whose signature was accepted is remembered with the keys that accepted it: new keys
// judge it afresh, and a refused token is never remembered.
TEST(SimpleTokenVerification, RemembersAcceptedTokensOnlyWithTheirKeys) {
    ScratchFolder folder;
    const AlgorithmCase& c = jwt::test::allAlgorithms().front();
    const auto v = prepared(folder, c.name, c.verifyingKey());
    const std::string token = signedToken(c.name, c.signingKey());
    std::string altered = token;
    char& ch = altered[token.rfind('.') + 5];
    ch = ch == 'A' ? 'B' : 'A';
    for (int time = 0; time < 2; ++time) {
        EXPECT_EQ(verifyMessage(*v, token), "no error");
        EXPECT_NE(verifyMessage(*v, altered), "no error");
    }
    // The good token's second check was a hit; the altered one missed both times.
    EXPECT_EQ(v->health().hits(), 1u);
    // One miss is the good token's first check, the other two are the altered token's.
    EXPECT_EQ(v->health().misses(), 3u);
    EXPECT_EQ(v->health().keys(), 1u);
    // Same path as prepared() used, so the next prepare() reads the other key. The token was
    // remembered under the old key and must now be refused, which fails if remembered tokens
    // outlive their keys.
    folder.write(kNonAsciiFolder + "/key", c.otherVerifyingKey());
    v->prepare();
    EXPECT_NE(verifyMessage(*v, token), "no error");
}

TEST(SimpleTokenVerification, LifetimeIsLeftToTheLifetimeCheck) {
    ScratchFolder folder;
    const auto v = prepared(folder, "ES256", readData("p256-a.pub"));
    const auto signer = jwt::algorithm::make_signer("ES256", readData("p256-a.key"));
    const auto token = [&](const char* claim, picojson::value value) {
        return jwt::create().set_payload_claim(claim, std::move(value)).sign(*signer);
    };
    // An expiry one second after the start of 1970 is long past, and the issue time below lies in
    // the year 2286. Both pass, because only algorithm and signature count here.
    EXPECT_EQ(verifyMessage(*v, token("exp", picojson::value(std::int64_t{1}))), "no error");
    EXPECT_EQ(verifyMessage(*v, token("iat", picojson::value(std::int64_t{9999999999}))),
              "no error");
    // Time claims are not read here at all.
    EXPECT_EQ(verifyMessage(*v, token("iat", picojson::value("yesterday"))), "no error");
}

TEST(SimpleTokenVerification, HmacSecretIsTheWholeFile) {
    ScratchFolder folder;
    // The secret is seven bytes long, line feed included. Trimming the file's text would swap the
    // two results below.
    const auto v = prepared(folder, "HS256", "secret\n");
    EXPECT_EQ(verifyMessage(*v, signedToken("HS256", "secret\n")), "no error");
    EXPECT_EQ(verifyMessage(*v, signedToken("HS256", "secret")), "invalid signature");
}

TEST(SimpleTokenVerification, EdwardsMethodsCheckEdDSATokens) {
    ScratchFolder folder;
    const auto v = prepared(folder, "ED25519", readData("ed25519-a.pub"));
    EXPECT_EQ(verifyMessage(*v, signedToken("ED25519", readData("ed25519-a.key"))), "no error");
    // Tokens of both curves carry the same "EdDSA" header value, so the algorithm check lets this
    // one through and only the signature check refuses it.
    EXPECT_EQ(verifyMessage(*v, signedToken("ED448", readData("ed448-a.key"))),
              "failed to verify signature: VerifyFinal failed");
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", readData("rsa-a.key"))), "wrong algorithm");
}

TEST(SimpleTokenVerification, KeyFileProblemsStopPrepare) {
    ScratchFolder folder;
    const std::string cert = readData("rsa-a.crt");
    // The unchanged certificate works, so the first two failures below come from what is put in
    // front of it.
    const auto v = prepared(folder, "RS256", cert);
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", readData("rsa-a.key"))), "no error");
    // A certificate must start at the first byte: a line feed or a UTF-8 byte order mark before it
    // stops the loading. The P-256 key is well formed but too small for ES384, and an empty file
    // gives no key at all.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"RS256", "\n" + cert, "failed to load key: bio read failed"},
        {"RS256", "\xEF\xBB\xBF" + cert, "failed to load key: bio read failed"},
        {"ES384", readData("p256-a.pub"), "invalid key size"},
        {"PS256", "", "at least one of public or private key need to be present"},
    };
    for (const auto& [name, key, message] : cases) {
        EXPECT_EQ(messageOf([&] { prepared(folder, name, key); }), message) << name;
    }
}

TEST(SimpleTokenVerification, ShortRsaKeyIsUsedWithAWarning) {
    ScratchFolder folder;
    const auto v = prepared(folder, "PS256", readData("rsa1024-a.pub"));
    std::vector<std::string> lines;
    v->startWatching([&lines](const std::string& line) { lines.push_back(line); });
    // Watching ends before lines is read, since the vector has no lock of its own.
    v->stopWatching();
    EXPECT_EQ(lines, std::vector<std::string>{
                         "warning: key file \"" + configText(folder.path()) + "/" +
                         kNonAsciiFolder + "/key" +
                         "\" is an RSA key of 1024 bits; keys shorter than 2048 bits are unsafe "
                         "and should be replaced"});
    EXPECT_EQ(verifyMessage(*v, signedToken("PS256", readData("rsa1024-a.key"))), "no error");
    // Long keys and secrets are not mentioned.
    lines.clear();
    // Both pairs need the same type for the braced list to be deduced, hence the explicit
    // std::string around the secret.
    for (const auto& [name, key] :
         {std::pair{"RS256", readData("rsa-a.pub")}, std::pair{"HS256", std::string("secret")}}) {
        // Destroyed at the end of each round, so neither method is left when lines is checked.
        const auto quiet = prepared(folder, name, key);
        quiet->startWatching([&lines](const std::string& line) { lines.push_back(line); });
    }
    EXPECT_TRUE(lines.empty());
}

TEST(SimpleTokenVerification, KeyFileRemovedBeforePrepare) {
    ScratchFolder folder;
    SimpleTokenVerification v(*jwt::algorithm::find_algorithm("RS256"));
    const auto file = folder.write("key", readData("rsa-a.pub"));
    // The file still exists here, as loadConfig refuses a path that does not. Removing it
    // afterwards leaves the failure to prepare().
    loadSettings(v, "{\"keyFile\": \"" + file.generic_string() + "\"}");
    std::filesystem::remove(file);
    EXPECT_THROW(v.prepare(), std::system_error);
}

} // namespace
} // namespace korvane::plugins::webService::test
