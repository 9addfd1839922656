// One token check per algorithm family through a prepared verification method (decoding the
// token, the "kid" lookup of a key set, the "alg" lookup and the signature, every time, as for a
// token not seen before; the lifetime is judged by the authentication provider, not here), next to
// the bare OpenSSL check of the same bytes with a key parsed beforehand. The ratios are printed at
// the end; the goal for the asymmetric families is at most 1.10.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <korvane/utils/io/memory_input_stream.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "TestKeys.hpp"
#include "common/RatioReporter.hpp"
#include "jwt/Base64.hpp"
#include "jwt/Builder.hpp"
#include "verification/VerifiedTokens.hpp"
#include "verification/loadTokenVerification.hpp"

namespace {

using korvane::plugins::webService::AbstractTokenVerification;
using korvane::plugins::webService::DecodedToken;
using korvane::plugins::webService::VerifiedTokens;

// One family: the table name, the key files and whether its keys come from a key set.
struct Family {
    const char* name;
    const char* key; // base name of KEY.key and KEY.crt, or the HMAC secret
    bool hmac;
};

const Family kFamilies[] = {
    {"RS256", "rsa-a", false},
    {"PS256", "rsa-a", false},
    {"ES256", "p256-a", false},
    {"ED25519", "ed25519-a", false},
    {"HS256", "a secret of thirty-two bytes!!!!", true},
};

std::string tokenFor(const Family& f, std::int64_t serial = 0) {
    const std::string key = f.hmac ? f.key : jwt::test::readData(std::string(f.key) + ".key");
    return jwt::create()
        .set_type("JWT")
        .set_key_id(f.name)
        .set_payload_claim("iss", picojson::value("https://issuer.example"))
        .set_payload_claim("aud", picojson::value("plant-north"))
        .set_payload_claim("sub", picojson::value("operator-17"))
        .set_payload_claim("iat", picojson::value(std::int64_t{1700000000}))
        .set_payload_claim("exp", picojson::value(std::int64_t{4102444800}))
        .set_payload_claim("jti", picojson::value(serial))
        .sign(*jwt::algorithm::make_signer(f.name, key));
}

// Two tokens whose digests fall into one slot of the cache of verified tokens: checked in turn,
// each pushes the other out, so that every check verifies the signature as a new token's does.
std::array<std::string, 2> tokensSharingACacheSlot(const Family& f) {
    std::map<std::size_t, std::string> bySlot;
    for (std::int64_t serial = 0;; ++serial) {
        std::string token = tokenFor(f, serial);
        const auto [first, added] = bySlot.emplace(VerifiedTokens::slotIndexOf(token), token);
        if (!added) {
            return {first->second, token};
        }
    }
}

// The asymmetric families come from one key set (so the "kid" lookup is measured); HMAC keys
// are never taken from a key set, so HS256 uses a key file.
std::unique_ptr<AbstractTokenVerification> preparedVerification(const Family& f) {
    const auto folder = std::filesystem::temp_directory_path();
    std::string settings;
    if (f.hmac) {
        const auto file = folder / "korvane-bench-hs256.key";
        std::ofstream(file, std::ios::binary) << f.key;
        settings = R"({"@HS256": {"keyFile": ")" + file.string() + R"("}})";
    } else {
        std::string keys;
        for (const Family& other : kFamilies) {
            if (!other.hmac) {
                keys += std::string(keys.empty() ? "" : ",") + R"({"use":"sig","alg":")" +
                        other.name + R"(","kid":")" + other.name + R"(","x5c":[")" +
                        jwt::test::certificateBase64(std::string(other.key) + ".crt") + R"("]})";
            }
        }
        const auto file = folder / "korvane-bench-jwks.json";
        std::ofstream(file, std::ios::binary) << R"({"keys":[)" << keys << "]}";
        settings = R"({"@JWKS": {"jwksFile": ")" + file.string() + R"("}})";
    }
    korvane::utils::io::MemoryInputStream<char> in(settings.data(),
                                                   settings.data() + settings.size());
    korvane::utils::json::decoder::Document document(in);
    auto verification = korvane::plugins::webService::loadTokenVerification(document.read());
    verification->prepare();
    return verification;
}

void ThroughVerify(benchmark::State& state, const Family& f) {
    const auto verification = preparedVerification(f);
    const std::array<std::string, 2> tokens = tokensSharingACacheSlot(f);
    std::size_t turn = 0;
    for (auto _ : state) {
        verification->verify(DecodedToken(tokens[turn++ % 2]));
    }
}

struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EvpMacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

std::unique_ptr<EVP_PKEY, EvpPkeyFree> publicKey(const std::string& certFile) {
    const std::string pem = jwt::test::readData(certFile);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(X509_get_pubkey(cert));
    X509_free(cert);
    BIO_free(bio);
    return key;
}

// ECDSA in a token is r||s; OpenSSL checks DER. The conversion is done once, outside the loop.
std::string derSignature(const std::string& raw) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    const int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG_set0(sig, BN_bin2bn(p, half, nullptr), BN_bin2bn(p + half, half, nullptr));
    std::string der(static_cast<std::size_t>(i2d_ECDSA_SIG(sig, nullptr)), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
    return der;
}

// The bare check as a careful direct user of OpenSSL writes it: the key parsed and the
// verification context initialised once, a copy of it per check (EdDSA sets up per check,
// HMAC duplicates a keyed context).
void BareOpenSsl(benchmark::State& state, const Family& f) {
    const std::string token = tokenFor(f);
    const std::size_t dot = token.rfind('.');
    const std::string data = token.substr(0, dot);
    std::string signature = jwt::base64::decode_url(token.substr(dot + 1));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    bool ok = true;
    if (f.hmac) {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree> keyed(EVP_MAC_CTX_new(mac));
        EVP_MAC_free(mac);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        EVP_MAC_init(keyed.get(), reinterpret_cast<const unsigned char*>(f.key), std::strlen(f.key),
                     params);
        for (auto _ : state) {
            std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree> ctx(EVP_MAC_CTX_dup(keyed.get()));
            unsigned char tag[EVP_MAX_MD_SIZE];
            std::size_t length = 0;
            EVP_MAC_update(ctx.get(), bytes, data.size());
            EVP_MAC_final(ctx.get(), tag, &length, sizeof tag);
            ok &= length == signature.size() && CRYPTO_memcmp(tag, signature.data(), length) == 0;
        }
    } else {
        const auto key = publicKey(std::string(f.key) + ".crt");
        const std::string name = f.name;
        if (name == "ES256") {
            signature = derSignature(signature);
        }
        const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
        EVP_MD* md = name == "ED25519" ? nullptr : EVP_MD_fetch(nullptr, "SHA256", nullptr);
        std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> prepared(EVP_MD_CTX_new());
        EVP_PKEY_CTX* pctx = nullptr;
        EVP_DigestVerifyInit(prepared.get(), &pctx, md, nullptr, key.get());
        if (name == "PS256") {
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
        }
        for (auto _ : state) {
            std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
            if (md == nullptr) {
                EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
            } else {
                EVP_MD_CTX_copy_ex(ctx.get(), prepared.get());
            }
            ok &= EVP_DigestVerify(ctx.get(), sig, signature.size(), bytes, data.size()) == 1;
        }
        EVP_MD_free(md);
    }
    if (!ok) {
        state.SkipWithError("the bare check refused the token");
    }
}

} // namespace

int main(int argc, char** argv) {
    // The machine is shared: the fastest of several repetitions is the least disturbed one.
    const auto fastest = [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
    };
    for (const Family& f : kFamilies) {
        benchmark::RegisterBenchmark((std::string("ThroughVerify/") + f.name).c_str(),
                                     ThroughVerify, f)
            ->Repetitions(5)
            ->ComputeStatistics("min", fastest);
        benchmark::RegisterBenchmark((std::string("BareOpenSsl/") + f.name).c_str(), BareOpenSsl, f)
            ->Repetitions(5)
            ->ComputeStatistics("min", fastest);
    }
    benchmark::Initialize(&argc, argv);
    korvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Family& f : kFamilies) {
        const std::string name = f.name;
        if (const auto t = reporter.figures("ThroughVerify/" + name, "BareOpenSsl/" + name)) {
            std::printf("%s verify / bare OpenSSL: %.3f (%.2f us over the bare check)\n", f.name,
                        t->numerator / t->denominator, (t->numerator - t->denominator) / 1000.0);
        }
    }
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
