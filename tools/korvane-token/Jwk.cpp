/*
 * Turns a PEM text into a one-line JSON Web Key. jwkOf loads the public key, checks it against the
 * algorithm and has keyMembers read the parameters that make up the key. Those members are used
 * twice: serialized alone and hashed they give the default key ID, and then they are placed after
 * the general members. Because both uses depend on the order of the names, members travel as a
 * vector of pairs and json writes them as they come. Failures leave as exceptions, and no partial
 * key is returned.
 */
#include "Jwk.hpp"

#include "jwt/Base64.hpp"
#include "jwt/Keys.hpp"

#include <picojson.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvane::token {

namespace {

using jwt::algorithm::algorithm_entry;
using jwt::algorithm::key_family;
using Members = std::vector<std::pair<std::string, picojson::value>>;

// The deleters let unique_ptr own the OpenSSL objects, so that they are also freed when a later
// step throws.
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

// The BIO reads straight from the memory of the text without copying it, so the string must live,
// unchanged, for as long as the BIO is used.
std::unique_ptr<BIO, BioDeleter> reader(const std::string& text) {
    return std::unique_ptr<BIO, BioDeleter>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

picojson::value text(std::string_view value) {
    return picojson::value(std::string(value));
}

// The unsigned big-endian bytes of a key parameter, `width` long when given.
std::string number(EVP_PKEY* key, const char* name, int width = 0) {
    // With a null pointer passed in, OpenSSL allocates the number, and it belongs to the caller,
    // hence the unique_ptr right after the check.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        throw std::runtime_error(std::string("cannot read the key's ") + name);
    const std::unique_ptr<BIGNUM, BignumDeleter> value(raw);
    // An RSA value takes its shortest form: 65537 becomes the three bytes 01 00 01. An EC
    // coordinate must have the full width of the field, so a P-256 coordinate that fits in 31
    // bytes still gets 32, with a zero byte in front.
    std::string bytes(static_cast<std::size_t>(width > 0 ? width : BN_num_bytes(raw)), '\0');
    BN_bn2binpad(raw, reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(bytes.size()));
    return bytes;
}

// The members that carry the key, in the lexical order of their names, as RFC 7638 wants them
// for the thumbprint.
Members keyMembers(const algorithm_entry& algorithm, EVP_PKEY* key) {
    using jwt::base64::encode_url;
    // Each list below has "kty" at index 1, where jwkOf picks it up; a new family must keep both
    // that place and the order of names.
    switch (algorithm.family) {
    case key_family::rsa:
    case key_family::rsa_pss:
        return {{"e", text(encode_url(number(key, OSSL_PKEY_PARAM_RSA_E)))},
                {"kty", text("RSA")},
                {"n", text(encode_url(number(key, OSSL_PKEY_PARAM_RSA_N)))}};
    case key_family::ecdsa: {
        const int width = static_cast<int>(algorithm.field_size());
        return {{"crv", text(algorithm.jwk_curve)},
                {"kty", text("EC")},
                {"x", text(encode_url(number(key, OSSL_PKEY_PARAM_EC_PUB_X, width)))},
                {"y", text(encode_url(number(key, OSSL_PKEY_PARAM_EC_PUB_Y, width)))}};
    }
    case key_family::eddsa: {
        // The first call has no buffer and only reports the size, which is 32 bytes for Ed25519
        // and 57 for Ed448; the second fills the string.
        std::size_t size = 0;
        EVP_PKEY_get_raw_public_key(key, nullptr, &size);
        std::string raw(size, '\0');
        if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) !=
            1)
            throw std::runtime_error("cannot read the public key");
        return {
            {"crv", text(algorithm.jwk_curve)}, {"kty", text("OKP")}, {"x", text(encode_url(raw))}};
    }
    case key_family::hmac:
        break;
    }
    throw std::invalid_argument("a shared secret has no JWK");
}

// One line of JSON with the members in their order.
std::string json(const Members& members) {
    // Built by hand because a picojson object would sort the members by name. A text longer than
    // the opening brace means that a member is already there and a comma is due.
    std::string text = "{";
    for (const auto& [name, value] : members) {
        if (text.size() > 1)
            text += ",";
        text += picojson::value(name).serialize() + ":" + value.serialize();
    }
    return text + "}";
}

// Returns the 32 raw bytes of the digest, not hex digits; jwkOf encodes them for the key ID.
std::string sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot compute the key's thumbprint");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The certificate's DER form in standard base64, when the text is a certificate.
std::optional<std::string> certificateOf(const std::string& pem) {
    // A text without this marker is a plain key and no error, while one that has the marker but
    // cannot be parsed throws below.
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return std::nullopt;
    const auto bio = reader(pem);
    const std::unique_ptr<X509, X509Deleter> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free once copied. A failed BIO or parse leaves the certificate null and ends in the
    // same length test as a failed encoding.
    unsigned char* der = nullptr;
    const int length = certificate ? i2d_X509(certificate.get(), &der) : -1;
    if (length <= 0)
        throw std::runtime_error("the certificate cannot be read");
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return jwt::base64::encode(bytes);
}

// The public key of a public key, certificate or private key in PEM form.
jwt::helper::evp_pkey_handle publicKeyOf(const std::string& pem) {
    std::error_code ec;
    // The marker leaves out the start of the line, so it matches "BEGIN PRIVATE KEY" as well as
    // "BEGIN EC PRIVATE KEY". A handle loaded this way also holds the private half, but keyMembers
    // reads public parameters only.
    if (pem.find("PRIVATE KEY-----") != std::string::npos) {
        auto key = jwt::helper::load_private_key_from_string(pem, "", ec);
        if (!ec)
            return key;
    } else {
        auto key = jwt::helper::load_public_key_from_string(pem, ec);
        if (!ec)
            return key;
    }
    throw std::runtime_error("no PEM public key, certificate or private key: " + ec.message());
}

} // namespace

std::string jwkOf(const algorithm_entry& algorithm, const std::string& pem,
                  const std::optional<std::string>& keyId) {
    const jwt::helper::evp_pkey_handle key = publicKeyOf(pem);
    // The entries are compared by address, so the caller must pass the table's own entry, as
    // find_algorithm returns it, and not a copy.
    const std::vector<const algorithm_entry*> fitting =
        jwt::algorithm::algorithms_for_key(key.get());
    if (std::find(fitting.begin(), fitting.end(), &algorithm) == fitting.end())
        throw std::runtime_error("the key is not one for " + std::string(algorithm.name));
    const Members members = keyMembers(algorithm, key.get());
    // The thumbprint covers only the members of the key itself, without "use" or "alg", so one RSA
    // key gets the same default ID for RS256 and PS256.
    Members jwk = {{"kty", members[1].second},
                   {"use", text("sig")},
                   {"alg", text(algorithm.alg())},
                   {"kid", text(keyId ? *keyId : jwt::base64::encode_url(sha256(json(members))))}};
    for (const auto& member : members)
        if (member.first != "kty")
            jwk.push_back(member);
    if (const std::optional<std::string> certificate = certificateOf(pem))
        jwk.emplace_back("x5c", picojson::value(picojson::array{text(*certificate)}));
    return json(jwk);
}

} // namespace korvane::token
