#include "verification/JwksTokenVerification.hpp"

#include <gtest/gtest.h>

#include "VerificationFixtures.hpp"
#include "jwt/Keys.hpp"
#include "support/IdentityProvider.hpp"
#include "support/TestCertificate.hpp"

#include <picojson.h>

#include <sstream>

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
        file = folder.write(kNonAsciiFolder + "/jwks.json", text);
        auto v = std::make_unique<JwksTokenVerification>();
        loadSettings(*v, "{\"jwksFile\": \"" + configText(file) + "\"}");
        return v;
    }
    std::string prepareError(const std::string& text) {
        auto v = loaded(text);
        return messageOf([&] { v->prepare(); });
    }
    std::string parsingError(const std::string& ending) const {
        return "error parsing JWKS file \"" + configText(file) + "\": " + ending;
    }
    static std::string verifyMessage(const AbstractTokenVerification& v, const std::string& t) {
        return messageOf([&] { v.verify(DecodedToken(t)); });
    }

    ScratchFolder folder;
    std::filesystem::path file;
};

TEST_F(JwksTest, FilePathErrors) {
    const std::string dir = folder.path().generic_string();
    const std::vector<std::tuple<std::string, std::string, std::uint32_t>> cases{
        {"{\n}", "missing JWKS file path in web service server authentication", 1},
        {"{\n\"jwksFile\": \"\"}", "empty JWKS file path in web service server authentication", 2},
        {"{\"jwksFile\": \"jwks.json\"}", "JKWS file path must be an absolute path", 1},
        {"{\"jwksFile\": \"" + dir + "/none.json\"}",
         "JKWS file \"" + dir + "/none.json\" of web service server authentication does not exist",
         1},
        {"{\"jwksFile\": \"" + dir + "\"}",
         "JKWS file \"" + dir + "\" of web service server authentication is not a file", 1},
        {"{\"jwksFile\": \"" + folder.write("j", "{}").generic_string() +
             "\",\n\"keyFile\": \"x\"}",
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

// A key's members in PyJWT's JSON Web Key form (tests/jwt/data/jwk-members.json), without
// the braces, so that tests can add or replace members.
std::string members(const std::string& keyName) {
    static const picojson::object all = [] {
        picojson::value document;
        picojson::parse(document, readData("jwk-members.json"));
        return document.get<picojson::object>();
    }();
    std::string text;
    for (const auto& [name, value] : all.at(keyName).get<picojson::object>()) {
        if (name != "key_ops") {
            text += (text.empty() ? "" : ",") + picojson::value(name).serialize() + ":" +
                    value.serialize();
        }
    }
    return text;
}

TEST_F(JwksTest, UnreadableKeySetsFailPrepareWithTheCause) {
    const std::string x5c = certificateBase64("rsa-a.crt");
    const std::string rsa = members("rsa-a");
    const std::string p256 = members("p256-a");
    const std::string ed = members("ed25519-a");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\xEF\xBB\xBF{\"keys\":[]}", "invalid json"},
        {"keys", "invalid json"},
        {"{}", "invalid json"},
        {"[]", "bad cast"},
        {R"({"keys":{}})", "bad cast"},
        {R"({"keys":["RS256"]})", "bad cast"},
        {R"({"keys":[]})", "no usable signing key in the set"},
        {R"({"keys":[{"use":"enc",)" + rsa + R"(,"kid":"a"}]})",
         "no usable signing key in the set"},
        // A "use" or "alg" that is no text is no "sig" and no known algorithm: skipped.
        {R"({"keys":[{"use":1,"alg":"RS256"}]})", "no usable signing key in the set"},
        {R"({"keys":[{"alg":5,"kid":"a"}]})", "no usable signing key in the set"},
        // A key that would be used needs its "kid" and the members of its key type.
        {R"({"keys":[{"alg":"RS256","x5c":[")" + x5c + "\"]}]}", "key 1: missing \"kid\""},
        {R"({"keys":[{"alg":"RS256","kid":5,"x5c":[")" + x5c + "\"]}]}",
         "key 1: \"kid\" is not a string"},
        {R"({"keys":[{"alg":"RS256","kid":"a"}]})", "key \"a\": missing \"kty\""},
        {R"({"keys":[{"kid":"a","kty":"RSA","e":"AQAB"}]})", "key \"a\": missing \"n\""},
        {R"({"keys":[{"kid":"a","kty":"RSA","n":5,"e":"AQAB"}]})",
         "key \"a\": \"n\" is not a string"},
        {R"({"keys":[{"kid":"a","kty":"RSA","n":"AQ==","e":"AQAB"}]})",
         "key \"a\": \"n\" is not base64url: Invalid input: not within alphabet"},
        {R"({"keys":[{"kid":"a","kty":"RSA","n":"","e":"AQAB"}]})", "key \"a\": \"n\" is empty"},
        {R"({"keys":[{"kid":"a","kty":"EC","crv":"P-256","x":"AQAB"}]})",
         "key \"a\": missing \"y\""},
        {R"({"keys":[{"kid":"a",)" + p256 + R"(,"y":"AQAB"}]})",
         "key \"a\": the members of the EC key do not form a valid public key"},
        {R"({"keys":[{"kid":"a",)" + p256 + R"(,"crv":"P-384"}]})",
         "key \"a\": the members of the EC key do not form a valid public key"},
        {R"({"keys":[{"kid":"a",)" + members("p384-a") + R"(,"crv":"P-256"}]})",
         "key \"a\": \"x\" is longer than the 32 bytes of a P-256 coordinate"},
        {R"({"keys":[{"kid":"a","alg":"ES256","kty":"EC","crv":"P-192","x":"AQ","y":"AQ"}]})",
         "key \"a\": curve \"P-192\" is not supported"},
        {R"({"keys":[{"kid":"a","alg":"EdDSA","kty":"OKP","crv":"X25519","x":"AQ"}]})",
         "key \"a\": curve \"X25519\" is not supported"},
        {R"({"keys":[{"kid":"a",)" + ed + R"(,"x":"AQAB"}]})",
         "key \"a\": the members of the OKP key do not form a valid public key"},
        {R"({"keys":[{"kid":"a","alg":"RS256","kty":"RSA-X"}]})",
         "key \"a\": key type \"RSA-X\" is not supported"},
        {R"({"keys":[{"alg":"RS256","kid":"a","x5c":[]}]})", "key \"a\": \"x5c\" is empty"},
        {R"({"keys":[{"alg":"RS256","kid":"a","x5c":"abc"}]})",
         "key \"a\": \"x5c\" is not an array"},
        {R"({"keys":[{"alg":"RS256","kid":"a","x5c":[1]}]})",
         "key \"a\": the first element of \"x5c\" is not a string"},
        {R"({"keys":[{"alg":"RS256","kid":"a","x5c":[")" + x5c.substr(0, 64) + "\\n" +
             x5c.substr(64) + "\"]}]}",
         "key \"a\": the first element of \"x5c\" is no base64 DER certificate: Invalid input: "
         "not within alphabet"},
        {R"({"keys":[{"alg":"RS256","kid":"a","x5c":["QUJD"]}]})",
         "key \"a\": the first element of \"x5c\" is no base64 DER certificate: failed to create "
         "memory bio"},
        // An "alg" must fit the key it stands beside.
        {"{\"keys\":[" + key("ES384", "a", "p256-a.crt") + "]}",
         "key \"a\": \"alg\" \"ES384\" does not fit the key"},
        {"{\"keys\":[" + key("ES256", "a", "rsa-a.crt") + "]}",
         "key \"a\": \"alg\" \"ES256\" does not fit the key"},
        {R"({"keys":[{"kid":"a","alg":"ED448",)" + ed + "}]}",
         "key \"a\": \"alg\" \"ED448\" does not fit the key"},
        {R"({"keys":[{"kid":"a","alg":"PS256",)" + p256 + "}]}",
         "key \"a\": \"alg\" \"PS256\" does not fit the key"},
    };
    for (const auto& [text, ending] : cases) {
        const std::string message = prepareError(text);
        EXPECT_EQ(message, parsingError(ending)) << text;
    }
}

// Tokens that PyJWT signed (tests/jwt/data/jwk-tokens.txt), checked against the keys in every
// form a provider publishes them.
TEST_F(JwksTest, KeysFromTheirMembersVerifyIndependentTokens) {
    struct Form {
        const char* name;
        std::string (*jwk)(const std::string& key, const std::string& alg);
    };
    const std::vector<Form> forms{
        {"members with alg",
         [](const std::string& k, const std::string& alg) {
             return "{" + members(k) + R"(,"use":"sig","alg":")" + alg + R"(","kid":")" + k + "\"}";
         }},
        {"members without alg",
         [](const std::string& k, const std::string&) {
             return "{" + members(k) + R"(,"kid":")" + k + "\"}";
         }},
        {"certificate and members without alg",
         [](const std::string& k, const std::string&) {
             return "{" + members(k) + R"(,"kid":")" + k + R"(","x5t":"ignored","x5c":[")" +
                    certificateBase64(k + ".crt") + "\"]}";
         }},
    };
    std::istringstream lines(readData("jwk-tokens.txt"));
    std::string alg;
    std::string keyName;
    std::string token;
    while (lines >> alg >> keyName >> token) {
        for (const Form& form : forms) {
            const auto v = prepared(form.jwk(keyName, alg));
            EXPECT_EQ(verifyMessage(*v, token), "no error") << form.name << ": " << token;
        }
    }
}

TEST_F(JwksTest, KeySetAsIdentityProvidersPublishIt) {
    const auto v = prepared(
        jwk(R"("use":"enc","kty":"RSA","n":"AQAB","e":"AQAB")") + "," +
        key("RS256", "rsa", "rsa-a.crt") + "," + key("ES256", "ec", "p256-a.crt") + "," +
        key("RS256", "rsa", "rsa-b.crt") + "," + key("ED25519", "ed", "ed25519-a.crt") + "," +
        key("EdDSA", "eddsa", "ed448-a.crt") + "," + key("rs256", "lower", "rsa-a.crt") + "," +
        key("RS256 ", "blank", "rsa-a.crt") + "," + key("HS256", "hmac", "rsa-a.crt") + "," +
        jwk(R"("kty":"oct","kid":"secret","k":"c2VjcmV0")") + "," +
        jwk(R"("kty":"oct","alg":"HS256","kid":"secret-hs","k":"c2VjcmV0")") + "," +
        jwk(R"("kty":"OKP","crv":"X25519","kid":"agreement","x":"AQ")") + "," +
        jwk(R"("kty":"EC","crv":"P-192","kid":"small","x":"AQ","y":"AQ")") + "," +
        jwk(R"("kty":"RSA","alg":"RSA-OAEP","kid":"wrap","n":"AQAB","e":"AQAB")") + "," +
        // Skipped before their other members are judged: a "kid" that is no text is no fault.
        jwk(R"("use":"enc","kid":7,"kty":"RSA","n":"AQAB","e":"AQAB")") + "," +
        jwk(R"("use":["sig"],"kid":"use-list","kty":"RSA")") + "," +
        jwk(R"("alg":{"name":"RS256"},"kid":null,"kty":"RSA")") + "," +
        jwk(R"("kid":"rsa-any",)" + members("rsa-b")) + "," +
        jwk(R"("use":"sig","alg":"PS256","kid":"pss","x5c":[")" + certificateBase64("rsa-b.crt") +
            R"(","ignored"])"));

    const std::string rsaA = readData("rsa-a.key");
    const std::string rsaB = readData("rsa-b.key");
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", rsaA, "rsa")), "no error");
    EXPECT_EQ(verifyMessage(*v, signedToken("ES256", readData("p256-a.key"), "ec")), "no error");
    EXPECT_EQ(verifyMessage(*v, signedToken("ED25519", readData("ed25519-a.key"), "ed")),
              "no error");
    EXPECT_EQ(verifyMessage(*v, signedToken("ED448", readData("ed448-a.key"), "eddsa")),
              "no error");
    EXPECT_EQ(verifyMessage(*v, signedToken("PS256", rsaB, "pss")), "no error");
    // A key without "alg" verifies every algorithm of its type, and only those.
    for (const std::string name : {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}) {
        EXPECT_EQ(verifyMessage(*v, signedToken(name, rsaB, "rsa-any")), "no error") << name;
    }
    EXPECT_EQ(verifyMessage(*v, signedToken("HS256", "secret", "rsa-any")), "wrong algorithm");
    // The first key of a "kid" wins, and each key allows only its own algorithm.
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", rsaB, "rsa")),
              "failed to verify signature: VerifyFinal failed");
    EXPECT_EQ(verifyMessage(*v, signedToken("PS256", rsaA, "rsa")), "wrong algorithm");
    EXPECT_EQ(verifyMessage(*v, signedToken("ES256", readData("p256-b.key"), "ec")),
              "invalid signature");
    // Skipped keys leave no trace. A shared secret from a published set would let anyone sign.
    for (const std::string kid :
         {"lower", "blank", "hmac", "secret", "secret-hs", "agreement", "small", "wrap", "RSA"}) {
        EXPECT_EQ(verifyMessage(*v, signedToken("RS256", rsaA, kid)),
                  "unknown key ID in token for the Web Service Server")
            << kid;
    }
    const std::string forged = signedToken(
        "HS256", jwt::helper::convert_base64_der_to_pem(certificateBase64("rsa-a.crt")), "hmac");
    EXPECT_EQ(verifyMessage(*v, forged), "unknown key ID in token for the Web Service Server");
    // Told apart from a bad signature, for the Server's refusal figures.
    EXPECT_THROW(v->verify(DecodedToken(forged)), UnknownKeyId);
    EXPECT_EQ(verifyMessage(*v, signedToken("HS256", "c2VjcmV0", "secret")),
              "unknown key ID in token for the Web Service Server");
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", rsaA)), "no \"kid\" in the token's header");
}

TEST_F(JwksTest, ShortRsaKeysAreUsedWithAWarning) {
    auto v = prepared(jwk(R"("kid":"short",)" + members("rsa1024-a")) + "," +
                      key("RS256", "long", "rsa-a.crt"));
    std::vector<std::string> lines;
    v->startWatching([&lines](const std::string& line) { lines.push_back(line); });
    v->stopWatching();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "warning: key \"short\" of key set \"" + configText(file) +
                             "\" is an RSA key of 1024 bits; keys shorter than 2048 bits are "
                             "unsafe and should be replaced",
                         "key set \"" + configText(file) +
                             "\" loaded, key IDs in use: \"short\", \"long\""}));
    EXPECT_EQ(verifyMessage(*v, signedToken("RS256", readData("rsa1024-a.key"), "short")),
              "no error");
}

TEST_F(JwksTest, FileRemovedBeforePrepare) {
    auto v = loaded("{\"keys\":[]}");
    std::filesystem::remove(file);
    EXPECT_TRUE(messageOf([&] { v->prepare(); }).starts_with(parsingError("")));
}

TEST_F(JwksTest, KeySetAddressSettings) {
    const korvane::test::TestCertificate certificate;
    const std::string ca = folder.write("ca.pem", certificate.certificatePem()).generic_string();
    const std::string notCa = folder.write("not-ca.pem", "no certificate").generic_string();
    const std::string set = folder.write("set.json", "{}").generic_string();
    // Each configuration, the start of its error (empty: accepted) and the error's line.
    const std::vector<std::tuple<std::string, std::string, std::uint32_t>> cases{
        {R"({"jwksUri": "https://login.example/keys", "trustedCertificates": ")" + ca +
             R"(", "httpsProxy": "http://proxy.plant:3128"})",
         "", 0},
        {R"({"openidConfigurationUri": "https://login.example/.well-known/openid-configuration"})",
         "", 0},
        {"{\"jwksFile\": \"" + set + "\",\n\"jwksUri\": \"https://login.example/keys\"}",
         "more than one of \"jwksFile\", \"jwksUri\" and \"openidConfigurationUri\" in web "
         "service server authentication",
         1},
        {R"({"jwksUri": "https://a.example/k", "openidConfigurationUri": "https://a.example/c"})",
         "more than one of", 1},
        {"{\n\"jwksUri\": \"http://login.example/keys\"}",
         "bad JWKS address \"http://login.example/keys\" in web service server authentication: "
         "not an https:// address",
         2},
        {R"({"openidConfigurationUri": "https://user:pw@login.example/c"})",
         "bad OpenID configuration address \"https://user:pw@login.example/c\" in web service "
         "server authentication: user name or password in the address",
         1},
        {R"({"jwksUri": "https://login.example/keys", "httpsProxy": "https://proxy.plant:3128"})",
         "bad proxy address \"https://proxy.plant:3128\" in web service server authentication: "
         "not an http://host:port address",
         1},
        {"{\"jwksUri\": \"https://login.example/keys\",\n\"trustedCertificates\": \"" + notCa +
             "\"}",
         "trusted certificates file \"" + notCa +
             "\" of web service server authentication: it holds no PEM certificate",
         2},
        {R"({"jwksUri": "https://login.example/keys", "trustedCertificates": "ca.pem"})",
         "trusted certificates file path must be an absolute path", 1},
        {"{\"jwksFile\": \"" + set + "\",\n\"httpsProxy\": \"http://proxy.plant:3128\"}",
         "\"httpsProxy\" without \"jwksUri\" or \"openidConfigurationUri\" in web service server "
         "authentication",
         2},
    };
    for (const auto& [json, message, line] : cases) {
        JwksTokenVerification v;
        if (message.empty()) {
            EXPECT_EQ(messageOf([&] { loadSettings(v, json); }), "no error") << json;
            continue;
        }
        const ConfigError e = configError(json, [&v](const utils::json::decoder::Value& value) {
            v.loadConfig(value.asObject());
        });
        EXPECT_EQ(e.message.substr(0, message.size()), message) << json;
        EXPECT_EQ(e.line, line) << json;
    }
}

TEST_F(JwksTest, FetchedKeysAreRefusedUntilTheFirstSetArrives) {
    const korvane::test::TestCertificate certificate;
    korvane::test::IdentityProvider provider(certificate);
    JwksTokenVerification v;
    loadSettings(v, "{\"jwksUri\": \"" + provider.url("/keys") + "\", \"trustedCertificates\": \"" +
                        folder.write("ca.pem", certificate.certificatePem()).generic_string() +
                        "\"}");
    v.prepare();
    const std::string token = signedToken("RS256", readData("rsa-a.key"), "a");
    EXPECT_THROW(v.verify(DecodedToken(token)), KeysNotAvailable);
    Log log;
    v.startWatching(log.sink());
    const std::string named = "key set \"" + provider.url("/keys") + "\"";
    EXPECT_EQ(log.waitFor(1).at(0),
              named +
                  " not fetched (HTTP status): HTTP status 404; no keys yet, tokens are refused");
    EXPECT_THROW(v.verify(DecodedToken(token)), KeysNotAvailable);
    provider.answer("/keys", {.body = "{\"keys\":[" + key("RS256", "a", "rsa-a.crt") + "]}"});
    EXPECT_EQ(log.waitFor(2).at(1), named + " fetched, key IDs in use: \"a\"");
    EXPECT_EQ(verifyMessage(v, token), "no error");
    EXPECT_EQ(verifyMessage(v, signedToken("RS256", readData("rsa-a.key"), "b")),
              "unknown key ID in token for the Web Service Server");
    v.stopWatching();
}

// With no keys, a refused token asks for a fetch at once (the timing here would retry after an
// hour). The key ID of the set that arrives holds a line break and quotes: it is logged escaped,
// in one line that forges nothing.
TEST_F(JwksTest, ATokenRefusedForMissingKeysAsksForAFetch) {
    const korvane::test::TestCertificate certificate;
    korvane::test::IdentityProvider provider(certificate);
    JwksTokenVerification v(RefreshTiming{.firstRetry = std::chrono::hours(1),
                                          .retryWithoutKeys = std::chrono::hours(1)});
    loadSettings(v, "{\"jwksUri\": \"" + provider.url("/keys") + "\", \"trustedCertificates\": \"" +
                        folder.write("ca.pem", certificate.certificatePem()).generic_string() +
                        "\"}");
    v.prepare();
    Log log;
    v.startWatching(log.sink());
    ASSERT_EQ(log.waitFor(1).size(), 1U);
    const std::string kid = "a\" fetched\nkey set \"x";
    provider.answer("/keys",
                    {.body = "{\"keys\":[" +
                             key("RS256", "a\\\" fetched\\nkey set \\\"x", "rsa-a.crt") + "]}"});
    const std::string token = signedToken("RS256", readData("rsa-a.key"), kid);
    EXPECT_THROW(v.verify(DecodedToken(token)), KeysNotAvailable);
    EXPECT_EQ(log.waitFor(2).at(1), "key set \"" + provider.url("/keys") +
                                        "\" fetched, key IDs in use: \"a\\\" fetched\\nkey set "
                                        "\\\"x\"");
    EXPECT_EQ(verifyMessage(v, token), "no error");
    v.stopWatching();
}

} // namespace
} // namespace korvane::plugins::webService::test
