/*
 * Runs the JWT signature algorithms against test keys. A parameterised suite repeats signing,
 * checking, tampering and threading for the cases of allAlgorithms(), and plain tests cover key
 * loading, the algorithm table and the format rules of HMAC, ECDSA and RSA signatures. Failures
 * arrive in two ways: an unusable key or name throws while the algorithm object is being built,
 * whereas sign and verify report through a std::error_code. Several tests reuse one error_code
 * across calls, so they also depend on a successful call clearing what an earlier one set.
 */
#include "jwt/Algorithms.hpp"

#include <functional>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "TestKeys.hpp"
#include "jwt/Errors.hpp"

namespace jwt::test {
namespace {

using error::code;

// Every signature in these tests is made over exactly these bytes, so a test of altered data
// changes them on the verifying side, as kData + "x" does.
const std::string kData = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ0ZXN0In0";

class AlgorithmTest : public testing::TestWithParam<AlgorithmCase> {
protected:
    // Signs afresh on each call. ECDSA and PSS signatures are randomised, so two calls may return
    // different bytes; a test that needs a good and a bad version of one signature must keep a
    // copy. A signing error is recorded as a test failure and the string is still returned.
    std::string signature() const {
        std::error_code ec;
        const std::string sig =
            algorithm::make_signer(GetParam().name, GetParam().signingKey())->sign(kData, ec);
        EXPECT_FALSE(ec) << ec.message();
        return sig;
    }
    // What a check of a wrong signature reports: ECDSA and HMAC compare and say so, the others
    // fail in OpenSSL's final step.
    std::error_code refusal() const {
        const auto& p = GetParam();
        // The prefix has to be "ES" and not just "E": ES256K belongs to the comparing group, while
        // ED25519 goes with the RS and PS names to verifyfinal_failed.
        const bool compares = p.hmac() || p.name.starts_with("ES");
        return compares ? code::invalid_signature : code::verifyfinal_failed;
    }
    // An empty result means the signature was accepted. A key that cannot be loaded throws out of
    // this function instead of showing up in the returned code.
    std::error_code check(const std::string& key, const std::string& sig) const {
        std::error_code ec;
        verifyingAlgorithm(GetParam().name, key)->verify(kData, sig, ec);
        return ec;
    }
};

TEST_P(AlgorithmTest, AcceptsItsOwnSignatureAndNamesTheTokenAlg) {
    const auto alg = verifyingAlgorithm(GetParam().name, GetParam().verifyingKey());
    // The name that selects an algorithm and the "alg" value written in a token are separate
    // strings, since both Edwards curves share the token value "EdDSA".
    EXPECT_EQ(alg->name(), GetParam().alg);
    std::error_code ec;
    alg->verify(kData, signature(), ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_P(AlgorithmTest, RefusesAlteredSignatureDataAndOtherKey) {
    std::string altered = signature();
    // Flipping one bit keeps the length, so the refusal has to come from the signature's content.
    // With the 64 bytes of ES256, index 32 is the first byte of the second half.
    altered[altered.size() / 2] ^= 0x01;
    EXPECT_EQ(check(GetParam().verifyingKey(), altered), refusal());
    EXPECT_EQ(check(GetParam().otherVerifyingKey(), signature()), refusal());
    std::error_code ec;
    verifyingAlgorithm(GetParam().name, GetParam().verifyingKey())
        ->verify(kData + "x", signature(), ec);
    EXPECT_EQ(ec, refusal());
}

// One algorithm object serves four threads of 20 rounds, each with a good and a bad signature,
// which makes 160 checks. The error codes are local to a round, so apart from read-only strings
// the threads share just this object and the atomic counter.
TEST_P(AlgorithmTest, ChecksFromSeveralThreadsAtOnce) {
    const auto alg = verifyingAlgorithm(GetParam().name, GetParam().verifyingKey());
    const std::string good = signature();
    std::string bad = good;
    bad[0] ^= 0x01;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                std::error_code ok;
                std::error_code refused;
                alg->verify(kData, good, ok);
                alg->verify(kData, bad, refused);
                // A set "ok" means the good signature was refused, and a clear "refused" means the
                // bad one was accepted. The condition is evaluated before the +=, so a round adds
                // at most 1 even if both went wrong.
                wrong += ok || !refused ? 1 : 0;
            }
        });
    }
    // The threads hold references to locals of this test, so they must end before it returns;
    // destroying a std::thread that is still joinable would also terminate the program. Joining
    // first makes the count below final.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(All, AlgorithmTest, testing::ValuesIn(allAlgorithms()), caseName);

TEST(AlgorithmKeys, CertificateServesLikeItsPublicKey) {
    for (const auto& c : allAlgorithms()) {
        // An HMAC secret has no public half, so there is no certificate to try.
        if (c.hmac()) {
            continue;
        }
        std::error_code ec;
        const std::string sig = algorithm::make_signer(c.name, c.signingKey())->sign(kData, ec);
        verifyingAlgorithm(c.name, readData(c.key + "-a.crt"))->verify(kData, sig, ec);
        EXPECT_FALSE(ec) << c.name << ": " << ec.message();
    }
}

// One key that must be refused: "name" just labels a failure, "algorithm" and "key" go to
// verifyingAlgorithm, and "message" is compared with the whole exception text.
struct KeyErrorCase {
    std::string name;
    std::string algorithm;
    std::string key;
    std::string message;
};

TEST(AlgorithmKeys, UnusableKeysAreRefusedWithTheirMessage) {
    const std::string cert = readData("rsa-a.crt");
    // The messages show which step refuses the key. A certificate is recognised only at the very
    // first byte: behind a newline or a byte order mark it is read as a plain key and fails as
    // one. A P-256 key for ES384 has the wrong size, while for ES256K its size fits but its curve
    // does not, hence "invalid key".
    const std::vector<KeyErrorCase> cases{
        {"empty", "RS256", "", "at least one of public or private key need to be present"},
        {"not PEM", "PS256", "not a key", "failed to load key: bio read failed"},
        {"certificate after a blank line", "RS256", "\n" + cert,
         "failed to load key: bio read failed"},
        {"certificate after a byte order mark", "RS256", "\xEF\xBB\xBF" + cert,
         "failed to load key: bio read failed"},
        {"broken certificate", "RS256",
         "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "error loading cert into memory"},
        {"P-256 key for ES384", "ES384", readData("p256-a.pub"), "invalid key size"},
        {"P-521 key for ES256", "ES256", readData("p521-a.pub"), "invalid key size"},
        {"P-256 key for ES256K", "ES256K", readData("p256-a.pub"), "invalid key"},
        {"RSA key for ES256", "ES256", readData("rsa-a.pub"), "invalid key"},
        {"EC key for RS256", "RS256", readData("p256-a.pub"), "invalid key"},
        {"Ed448 key for ED25519", "ED25519", readData("ed448-a.pub"), "invalid key"},
        {"RSA certificate for ED448", "ED448", cert, "invalid key"},
        {"empty HMAC secret", "HS256", "", "empty HMAC secret"},
    };
    for (const auto& c : cases) {
        try {
            verifyingAlgorithm(c.algorithm, c.key);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

TEST(AlgorithmKeys, KeyErrorsCarryTheirCode) {
    // Returns an empty code when nothing is thrown, which differs from each expected code, so an
    // accepted key fails the comparison. An exception that is not a std::system_error passes
    // through and fails the test.
    const auto codeOf = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::system_error& e) {
            return e.code();
        }
        return std::error_code();
    };
    EXPECT_EQ(codeOf([] { algorithm::rs256(""); }), code::no_key_provided);
    EXPECT_EQ(codeOf([] { algorithm::es384(readData("p256-a.pub")); }), code::invalid_key_size);
    EXPECT_EQ(codeOf([] { algorithm::ed25519(readData("ed448-a.pub")); }), code::invalid_key);
}

// Building the algorithm from a public key alone succeeds; the missing private key is reported at
// the first attempt to sign.
TEST(AlgorithmKeys, SigningNeedsAPrivateKey) {
    std::error_code ec;
    algorithm::rs256(readData("rsa-a.pub")).sign(kData, ec);
    EXPECT_EQ(ec, code::no_private_key);
}

TEST(AlgorithmTable, EntriesAreWhatTheirNamesSay) {
    for (const auto& entry : algorithm::algorithms) {
        SCOPED_TRACE(entry.name);
        // Comparing addresses also proves names unique: of two entries with the same name, the
        // lookup could return just one, and the other would fail here.
        EXPECT_EQ(algorithm::find_algorithm(entry.name), &entry);
        // Two letters decide the family expected, and whatever matches no branch is expected to be
        // HMAC. An entry of a new family therefore needs its own branch here.
        const std::string_view prefix = entry.name.substr(0, 2);
        const algorithm::key_family family = prefix == "RS"   ? algorithm::key_family::rsa
                                             : prefix == "PS" ? algorithm::key_family::rsa_pss
                                             : prefix == "ES" ? algorithm::key_family::ecdsa
                                             : prefix == "ED" ? algorithm::key_family::eddsa
                                                              : algorithm::key_family::hmac;
        EXPECT_EQ(entry.family, family);
        if (family == algorithm::key_family::ecdsa || family == algorithm::key_family::eddsa) {
            EXPECT_EQ(algorithm::find_jwk_curve(family, entry.jwk_curve), &entry);
        } else {
            EXPECT_EQ(entry.jwk_curve, "");
        }
    }
    EXPECT_EQ(algorithm::find_jwk_curve(algorithm::key_family::ecdsa, "Ed25519"), nullptr);
    EXPECT_EQ(algorithm::find_jwk_curve(algorithm::key_family::eddsa, "P-256"), nullptr);
    // RSA entries carry an empty curve name, as checked above, so a lookup that merely compared
    // strings would find one of them for "".
    EXPECT_EQ(algorithm::find_jwk_curve(algorithm::key_family::rsa, ""), nullptr);
    // The cases of these tests are the table's entries.
    ASSERT_EQ(allAlgorithms().size(), algorithm::algorithms.size());
    for (const auto& c : allAlgorithms()) {
        // Equal sizes plus a successful lookup of each case tie the two lists together, so a table
        // entry added without a test case is noticed.
        const auto* entry = algorithm::find_algorithm(c.name);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->alg(), c.alg);
        EXPECT_EQ(entry->family == algorithm::key_family::hmac, c.hmac()) << c.name;
    }
}

TEST(AlgorithmKeys, SignerNamesAreTheFifteenExactly) {
    // Near misses: a token "alg" value that is no signer name, wrong case, a trailing space.
    // "secret" would be a usable HMAC key, so the exception must come from the name.
    for (const std::string name : {"EdDSA", "none", "rs256", "HS256 ", ""}) {
        EXPECT_THROW(algorithm::make_signer(name, "secret"), std::invalid_argument) << name;
    }
}

TEST(Hmac, SecretIsEveryByteAsGiven) {
    std::error_code ec;
    const std::string sig = algorithm::hs256("secret\n").sign(kData, ec);
    algorithm::hs256("secret").verify(kData, sig, ec);
    EXPECT_EQ(ec, code::invalid_signature);
    algorithm::hs256("secret\n").verify(kData, sig, ec);
    EXPECT_FALSE(ec);
    // These are the correct first 16 of 32 bytes, so a comparison that stopped at the shorter
    // length would accept them.
    algorithm::hs256("secret\n").verify(kData, sig.substr(0, 16), ec);
    EXPECT_EQ(ec, code::invalid_signature);
}

TEST(Ecdsa, OnlyRawSignaturesOfTheAlgorithmsSizeAreAccepted) {
    const std::string key = readData("p256-a.key");
    // The DER form OpenSSL itself produces is not a JWT signature.
    const auto ctx = helper::evp_md_ctx_handle(EVP_MD_CTX_new());
    std::error_code ec;
    auto pkey = helper::load_private_key_from_string(key, "", ec);
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()), 1);
    // A DER signature for P-256 takes at most 72 bytes. EVP_DigestSign reads "length" as the room
    // available and overwrites it with the size used, hence the resize afterwards.
    std::string der(128, '\0');
    std::size_t length = der.size();
    ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                             reinterpret_cast<const unsigned char*>(kData.data()), kData.size()),
              1);
    der.resize(length);
    const algorithm::es256 alg(readData("p256-a.pub"));
    alg.verify(kData, der, ec);
    EXPECT_EQ(ec, code::invalid_signature);

    const std::string raw = algorithm::es256("", key).sign(kData, ec);
    // The raw form is two 32-byte numbers side by side. The checks below try 65 and 63 bytes, so
    // neither a surplus zero byte nor a missing last byte may be tolerated.
    ASSERT_EQ(raw.size(), 64u);
    alg.verify(kData, raw + '\0', ec);
    EXPECT_EQ(ec, code::invalid_signature);
    alg.verify(kData, raw.substr(0, 63), ec);
    EXPECT_EQ(ec, code::invalid_signature);
}

// A PSS signature made directly with OpenSSL with the given salt length.
std::string pssSignature(int saltLength) {
    std::error_code ec;
    auto pkey = helper::load_private_key_from_string(readData("rsa-a.key"), "", ec);
    const auto ctx = helper::evp_md_ctx_handle(EVP_MD_CTX_new());
    // This points into ctx, which owns it, so it must not be freed. Padding and salt length can be
    // set only after the init call has filled it in, and must be set before signing.
    EVP_PKEY_CTX* pctx = nullptr;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLength), 1);
    std::string sig(256, '\0');
    std::size_t length = sig.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                             reinterpret_cast<const unsigned char*>(kData.data()), kData.size()),
              1);
    sig.resize(length);
    return sig;
}

TEST(Pss, SaltMustBeAsLongAsTheDigest) {
    const algorithm::ps256 alg(readData("rsa-a.pub"));
    std::error_code ec;
    alg.verify(kData, pssSignature(32), ec);
    EXPECT_FALSE(ec) << ec.message();
    // 32 above is the length of a SHA-256 digest. These signatures are valid PSS for the same key
    // and data, so a verifier that took the salt length from the signature would accept them.
    for (const int salt : {0, 20, RSA_PSS_SALTLEN_MAX}) {
        alg.verify(kData, pssSignature(salt), ec);
        EXPECT_EQ(ec, code::verifyfinal_failed) << salt;
    }
}

TEST(Rsa, PkcsAndPssSignaturesAreNotInterchangeable) {
    std::error_code ec;
    // Both sides use the same RSA key pair and SHA-256, which leaves the padding as the reason for
    // refusal.
    const std::string pss = algorithm::ps256("", readData("rsa-a.key")).sign(kData, ec);
    algorithm::rs256(readData("rsa-a.pub")).verify(kData, pss, ec);
    EXPECT_EQ(ec, code::verifyfinal_failed);
}

} // namespace
} // namespace jwt::test
