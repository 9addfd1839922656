// Tokens and signatures made by others, so that our signer and verifier cannot share a mistake.
#include <gtest/gtest.h>

#include "TestKeys.hpp"
#include "jwt/Base64.hpp"
#include "jwt/Lifetime.hpp"
#include "jwt/Verifier.hpp"

namespace jwt::test {
namespace {

std::string pem(const std::string& label, const std::string& der) {
    return "-----BEGIN " + label + "-----\n" + base64::encode(der) + "\n-----END " + label +
           "-----\n";
}

// RFC 7515, Appendix A.1: HS256 over a header and payload with CR LF line breaks.
TEST(Interop, Rfc7515HmacExample) {
    const std::string text =
        "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
        "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
        "cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string key = base64::decode_url(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    const decoded_jwt t(text);
    std::error_code ec;
    verifier v;
    v.allow_algorithm(algorithm::hs256(key)).verify_signature(t, ec);
    EXPECT_FALSE(ec) << ec.message();
    v.allow_algorithm(algorithm::hs256(key + "x")).verify_signature(t, ec);
    EXPECT_EQ(ec, error::code::invalid_signature);
    // Its "exp" is 1300819380.
    EXPECT_EQ(check_lifetime(t.get_payload_json(), 1300819380), lifetime::valid);
    EXPECT_EQ(check_lifetime(t.get_payload_json(), 1300819381), lifetime::expired);
}

// RFC 8037, Appendix A: the Ed25519 key of A.1/A.2 and the signature of A.4 (its payload is
// not JSON, so the algorithm is checked on its own). Ed25519 is deterministic, so our signer
// must produce the very same bytes.
TEST(Interop, Rfc8037Ed25519Example) {
    const std::string seed = base64::decode_url("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
    const std::string x = base64::decode_url("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
    const std::string publicPem =
        pem("PUBLIC KEY", std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + x);
    const std::string privatePem = pem(
        "PRIVATE KEY",
        std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) + seed);
    const std::string input = "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc";
    const std::string signature = base64::decode_url(
        "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg");

    std::error_code ec;
    algorithm::ed25519(publicPem).verify(input, signature, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(algorithm::ed25519("", privatePem).sign(input, ec), signature);
}

// Tokens minted with PyJWT; data/README.md has the command.
TEST(Interop, PyJwtTokens) {
    std::istringstream lines(readData("external-tokens.txt"));
    std::string alg;
    std::string key;
    std::string text;
    int count = 0;
    while (lines >> alg >> key >> text) {
        const std::string name = alg == "EdDSA" ? "ED448" : alg;
        for (const std::string& file : {key + ".pub", key + ".crt"}) {
            const decoded_jwt t(text);
            std::error_code ec;
            const auto algorithm = verifyingAlgorithm(name, readData(file));
            algorithm->verify(t.get_signing_input(), t.get_signature(), ec);
            EXPECT_FALSE(ec) << alg << " " << file << ": " << ec.message();
            EXPECT_EQ(t.get_key_id(), key);
        }
        ++count;
    }
    EXPECT_EQ(count, 6);
}

} // namespace
} // namespace jwt::test
