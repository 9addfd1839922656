#include "verification/JwksTokenVerification.hpp"

#include <gtest/gtest.h>

#include "VerificationFixtures.hpp"
#include "jwt/Keys.hpp"

namespace korvane::plugins::webService::test {
namespace {

using jwt::test::certificateBase64;
using jwt::test::readData;

std::string jwk(const std::string& members) {
    return "{" + members + "}";
}

std::string key(const std::string& alg, const std::string& kid, const std::string& cert) {
    return jwk(R"("kty":"RSA","alg":")" + alg + R"(","kid":")" + kid + R"(","x5c":[")" +
               certificateBase64(cert) + R"("])");
}

class JwksTest : public testing::Test {
protected:
    // A key set method prepared from a file with these keys.
    std::unique_ptr<JwksTokenVerification> prepared(const std::string& keys) {
        auto v = loaded(R"({"issuer":"ignored","keys":[)" + keys + "]}");
        v->prepare();
        return v;
    }
    std::unique_ptr<JwksTokenVerification> loaded(const std::string& text) {
        file = folder.write("jwks.json", text);
        auto v = std::make_unique<JwksTokenVerification>();
        loadSettings(*v, "{\"jwksFile\": \"" + file.string() + "\"}");
        return v;
    }
    std::string prepareError(const std::string& text) {
        auto v = loaded(text);
        return messageOf([&] { v->prepare(); });
    }
    std::string parsingError(const std::string& ending) const {
        return "error parsing JWKS file \"" + file.string() + "\": " + ending;
    }
    static std::string verifyMessage(const AbstractTokenVerification& v, const std::string& t) {
        return messageOf([&] { v.verify(DecodedToken(t)); });
    }

    ScratchFolder folder;
    std::filesystem::path file;
};

TEST_F(JwksTest, FilePathErrors) {
    const std::string dir = folder.path().string();
    const std::vector<std::tuple<std::string, std::string, std::uint32_t>> cases{
        {"{\n}", "missing JWKS file path in web service server authentication", 1},
        {"{\n\"jwksFile\": \"\"}", "empty JWKS file path in web service server authentication", 2},
        {"{\"jwksFile\": \"jwks.json\"}", "JKWS file path must be an absolute path", 1},
        {"{\"jwksFile\": \"" + dir + "/none.json\"}",
         "JKWS file \"" + dir + "/none.json\" of web service server authentication does not exist",
         1},
        {"{\"jwksFile\": \"" + dir + "\"}",
         "JKWS file \"" + dir + "\" of web service server authentication is not a file", 1},
        {"{\"jwksFile\": \"" + folder.write("j", "{}").string() + "\",\n\"keyFile\": \"x\"}",
         "unknown parameter \"keyFile\"", 2},
    };
    for (const auto& [json, message, line] : cases) {
        JwksTokenVerification v;
        const ConfigError e = configError(json, [&v](const utils::json::decoder::Value& value) {
            v.loadConfig(value.asObject());
        });
        EXPECT_EQ(e.message, message) << json;
        EXPECT_EQ(e.line, line) << json;
    }
}

TEST_F(JwksTest, UnreadableKeySetsFailPrepareWithTheCause) {
    const std::string x5c = certificateBase64("rsa-a.crt");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\xEF\xBB\xBF{\"keys\":[]}", "invalid json"},
        {"keys", "invalid json"},
        {"{}", "invalid json"},
        {"[]", "bad cast"},
        {R"({"keys":{}})", "bad cast"},
        {R"({"keys":["RS256"]})", "bad cast"},
        {R"({"keys":[{"use":"sig","kid":"a","x5c":[")" + x5c + "\"]}]}", "claim not found"},
        {R"({"keys":[{"use":1,"alg":"RS256"}]})", "bad cast"},
        {R"({"keys":[{"alg":"RS256","kid":"a","kty":"RSA","n":"AQAB","e":"AQAB"}]})",
         "claim not found"},
        {R"({"keys":[{"alg":"RS256","kid":"a","x5c":[]}]})", "claim not found"},
        {R"({"keys":[{"alg":"RS256","kid":"a","x5c":"abc"}]})", "bad cast"},
        {R"({"keys":[{"alg":"RS256","x5c":[")" + x5c + "\"]}]}", "claim not found"},
        {R"({"keys":[{"alg":"RS256","kid":5,"x5c":[")" + x5c + "\"]}]}", "bad cast"},
        {R"({"keys":[{"alg":"RS256","kid":"a","x5c":[")" + x5c.substr(0, 64) + "\\n" +
             x5c.substr(64) + "\"]}]}",
         "Invalid input: not within alphabet"},
        {R"({"keys":[{"alg":"RS256","kid":"a","x5c":["QUJD"]}]})", "failed to create memory bio"},
        {"{\"keys\":[" + key("ES384", "a", "p256-a.crt") + "]}", "invalid key size"},
        {"{\"keys\":[" + key("ES256", "a", "rsa-a.crt") + "]}", "invalid key"},
    };
    for (const auto& [text, ending] : cases) {
        const std::string message = prepareError(text);
        EXPECT_EQ(message, parsingError(ending)) << text;
    }
}

TEST_F(JwksTest, KeySetAsIdentityProvidersPublishIt) {
    const auto v = prepared(
        jwk(R"("use":"enc","kty":"RSA","n":"AQAB","e":"AQAB")") + "," +
        key("RS256", "rsa", "rsa-a.crt") + "," + key("ES256", "ec", "p256-a.crt") + "," +
        key("RS256", "rsa", "rsa-b.crt") + "," + key("ED25519", "ed", "ed25519-a.crt") + "," +
        key("EdDSA", "eddsa", "ed25519-a.crt") + "," + key("rs256", "lower", "rsa-a.crt") + "," +
        key("RS256 ", "blank", "rsa-a.crt") + "," + key("HS256", "hmac", "rsa-a.crt") + "," +
        jwk(R"("use":"sig","alg":"PS256","kid":"pss","x5c":[")" + certificateBase64("rsa-b.crt") +
            R"(","ignored"])"));

    const std::string rsaA = readData("rsa-a.key");
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", rsaA, "rsa")), "no error");
    EXPECT_EQ(verifyMessage(*v, signedToken("ES256", readData("p256-a.key"), "ec")), "no error");
    EXPECT_EQ(verifyMessage(*v, signedToken("ED25519", readData("ed25519-a.key"), "ed")),
              "no error");
    EXPECT_EQ(verifyMessage(*v, signedToken("PS256", readData("rsa-b.key"), "pss")), "no error");
    // The first key of a "kid" wins, and each key allows only its own algorithm.
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", readData("rsa-b.key"), "rsa")),
              "failed to verify signature: VerifyFinal failed");
    EXPECT_EQ(verifyMessage(*v, signedToken("PS256", rsaA, "rsa")), "wrong algorithm");
    EXPECT_EQ(verifyMessage(*v, signedToken("ES256", readData("p256-b.key"), "ec")),
              "invalid signature");
    // Skipped keys leave no trace. An HMAC key would make its public certificate the secret.
    for (const std::string kid : {"eddsa", "lower", "blank", "hmac", "RSA"}) {
        EXPECT_EQ(verifyMessage(*v, signedToken("RS256", rsaA, kid)),
                  "unknown key ID in token for the Web Service Server")
            << kid;
    }
    const std::string forged = signedToken(
        "HS256", jwt::helper::convert_base64_der_to_pem(certificateBase64("rsa-a.crt")), "hmac");
    EXPECT_EQ(verifyMessage(*v, forged), "unknown key ID in token for the Web Service Server");
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", rsaA)), "claim not found");
}

TEST_F(JwksTest, EmptyKeySetRefusesEveryToken) {
    const auto v = prepared("");
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", readData("rsa-a.key"), "rsa")),
              "unknown key ID in token for the Web Service Server");
}

TEST_F(JwksTest, FileRemovedBeforePrepare) {
    auto v = loaded("{\"keys\":[]}");
    std::filesystem::remove(file);
    EXPECT_TRUE(messageOf([&] { v->prepare(); }).starts_with(parsingError("")));
}

} // namespace
} // namespace korvane::plugins::webService::test
