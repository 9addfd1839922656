#include "IssuerKey.hpp"

#include "Harness.hpp"

#include "jwt/Base64.hpp"
#include "jwt/Jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <chrono>
#include <stdexcept>

namespace korvane::test {

IssuerKey::IssuerKey(std::string kid)
    : kid_(std::move(kid)), key_(EVP_EC_gen("P-256"), &EVP_PKEY_free) {
    if (!key_)
        throw std::runtime_error("cannot generate a key");
}

std::string IssuerKey::jwk() const {
    // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes; a compressed one would have 33 and
    // fail the length check.
    unsigned char point[65];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &length) != 1 ||
        length != sizeof point)
        throw std::runtime_error("cannot read the public key");
    // The uncompressed point: 0x04, x, y.
    const std::string_view bytes(reinterpret_cast<const char*>(point), length);
    // The kid goes in unescaped, so it must hold no quote or backslash. x is bytes 1 to 32 and y
    // is bytes 33 to 64.
    return R"({"kty":"EC","use":"sig","crv":"P-256","kid":")" + kid_ + R"(","x":")" +
           jwt::base64::encode_url(bytes.substr(1, 32)) + R"(","y":")" +
           jwt::base64::encode_url(bytes.substr(33, 32)) + "\"}";
}

std::string IssuerKey::token() const {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write the private key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return jwt::create()
        .set_type("JWT")
        .set_key_id(kid_)
        .set_payload_claim("iss", picojson::value(std::string(Harness::kIssuer)))
        .set_payload_claim("aud", picojson::value(std::string(Harness::kAudience)))
        .set_payload_claim("exp", picojson::value(now + 3600))
        .sign(*jwt::algorithm::make_signer("ES256",
                                           std::string(data, static_cast<std::size_t>(size))));
}

std::string keySet(const std::vector<const IssuerKey*>& keys) {
    std::string text = R"({"keys":[)";
    for (const IssuerKey* key : keys)
        text += (text.back() == '[' ? "" : ",") + key->jwk();
    return text + "]}";
}

} // namespace korvane::test
