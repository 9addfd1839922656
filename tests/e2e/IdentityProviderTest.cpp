// Tokens and key sets shaped as identity providers issue them, over real TLS against the runner:
// header names and scheme words in any letter case, "aud" arrays, fractional NumericDates, and
// a key set replaced while the Server runs.

#include "Harness.hpp"

#include "jwt/Base64.hpp"
#include "jwt/Jwt.hpp"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

const Harness::Model kElement{.elements = R"("t": {"type": "double", "value": 1.5})",
                              .endpoints = R"("/plant/t": "t")"};

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kUnauthorized = "HTTP/1.1 401 Unauthorized\r\n";

std::string getWith(const std::string& authorization) {
    return "GET /plant/t HTTP/1.1\r\nHost: localhost\r\n" + authorization + "\r\n\r\n";
}

std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find('\n') + 1);
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(IdentityProviders, HeaderCaseAudienceArraysAndFractionalLifetimes) {
    Harness server(kElement);
    const std::string token = server.token();
    for (const std::string header : {"authorization: bearer ", "AUTHORIZATION: BEARER ",
                                     "Authorization: Bearer "}) {
        EXPECT_EQ(statusLine(server.exchange(getWith(header + token))), kOk) << header;
    }
    const std::string duplicate =
        "Authorization: Bearer " + token + "\r\nauthorization: Bearer " + token;
    EXPECT_EQ(statusLine(server.exchange(getWith(duplicate))), "HTTP/1.1 400 Bad Request\r\n");

    const picojson::value audiences(
        picojson::array{picojson::value("account"), picojson::value(std::string(Harness::kAudience))});
    EXPECT_EQ(statusLine(server.exchange(
                  getWith("Authorization: Bearer " + server.token({{"aud", audiences}})))),
              kOk);
    const double fraction = static_cast<double>(now()) + 3600.25;
    EXPECT_EQ(statusLine(server.exchange(getWith(
                  "Authorization: Bearer " + server.token({{"exp", picojson::value(fraction)}})))),
              kOk);
    // A lifetime that is no number is the client's fault, refused with a challenge.
    const std::string reply = server.exchange(getWith(
        "Authorization: Bearer " + server.token({{"exp", picojson::value("tomorrow")}})));
    EXPECT_EQ(reply, kUnauthorized +
                         "WWW-Authenticate: Bearer error_code=\"invalid_token\" "
                         "error_message=\"invalid lifetime\"\r\nContent-Length: 44\r\n"
                         "Content-Type: text/plain;charset=utf-8\r\n\r\n"
                         "authorization token lifetime is not a number");
}

// A signing key of an issuer, published in a key set by its members alone.
class IssuerKey {
public:
    explicit IssuerKey(std::string kid) : kid_(std::move(kid)), key_(EVP_EC_gen("P-256"), &EVP_PKEY_free) {
        if (!key_)
            throw std::runtime_error("cannot generate a key");
    }

    // The JSON Web Key as providers publish it: no "alg", no certificate.
    std::string jwk() const {
        unsigned char point[65];
        std::size_t length = 0;
        if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                            sizeof point, &length) != 1 ||
            length != sizeof point)
            throw std::runtime_error("cannot read the public key");
        const std::string_view bytes(reinterpret_cast<const char*>(point), length);
        return R"({"kty":"EC","use":"sig","crv":"P-256","kid":")" + kid_ + R"(","x":")" +
               jwt::base64::encode_url(bytes.substr(1, 32)) + R"(","y":")" +
               jwt::base64::encode_url(bytes.substr(33, 32)) + "\"}";
    }

    std::string token() const {
        const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return jwt::create<jwt::traits::kazuho_picojson>()
            .set_type("JWT")
            .set_key_id(kid_)
            .set_payload_claim("iss", picojson::value(std::string(Harness::kIssuer)))
            .set_payload_claim("aud", picojson::value(std::string(Harness::kAudience)))
            .set_payload_claim("exp", picojson::value(now() + 3600))
            .sign(*jwt::algorithm::make_signer("ES256", std::string(data, static_cast<std::size_t>(size))));
    }

private:
    std::string kid_;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string keySet(const IssuerKey& key) {
    return R"({"keys":[)" + key.jwk() + "]}";
}

// Waits until the request gets the status line; false after a long time without it.
bool becomes(const Harness& server, const std::string& request, const std::string& status) {
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        if (statusLine(server.exchange(request)) == status)
            return true;
    }
    return false;
}

bool logged(Harness& server, const std::string& line) {
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        if (server.process().standardOutput().find(line + "\n") != std::string::npos)
            return true;
    }
    return false;
}

TEST(IdentityProviders, KeySetReplacedWhileRunning) {
    const IssuerKey first("2026-11");
    const IssuerKey second("2026-12");
    Harness::Model model = kElement;
    model.verification = R"("@JWKS": {"jwksFile": "$DIR/keys.json"})";
    model.files = {{"keys.json", keySet(first)}};
    Harness server(model);
    const std::filesystem::path file = server.directory() / "keys.json";
    const std::string withFirst = getWith("Authorization: Bearer " + first.token());
    const std::string withSecond = getWith("Authorization: Bearer " + second.token());
    EXPECT_EQ(statusLine(server.exchange(withFirst)), kOk);
    EXPECT_EQ(statusLine(server.exchange(withSecond)), kUnauthorized);

    // As a downloader on a timer replaces it: a temporary file renamed over the old one.
    const auto replace = [&](const std::string& content) {
        std::ofstream(server.directory() / "keys.tmp", std::ios::binary) << content;
        std::filesystem::rename(server.directory() / "keys.tmp", file);
    };
    replace(keySet(second));
    EXPECT_TRUE(becomes(server, withSecond, kOk));
    EXPECT_EQ(statusLine(server.exchange(withFirst)), kUnauthorized);
    EXPECT_TRUE(logged(server, "key set \"" + file.string() +
                                   "\" reloaded, key IDs in use: \"2026-12\""));

    // A broken set keeps the keys in use.
    replace(R"({"keys":[{"kty":"EC","kid":"x"}]})");
    EXPECT_TRUE(logged(server, "key set \"" + file.string() +
                                   "\" not reloaded, the keys in use stay: key \"x\": missing "
                                   "\"crv\""));
    EXPECT_EQ(statusLine(server.exchange(withSecond)), kOk);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace korvane::test
