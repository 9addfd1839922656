/*
 * Makes and checks token signatures through OpenSSL, taking key type, digest and signature layout
 * from a table entry. The entry's family picks one of two classes, whose constructor loads the key
 * or secret and prepares a context. Signing and checking then work on a new or copied context, so
 * the const methods change no member. Only ECDSA needs a conversion, between the fixed-length form
 * in tokens and OpenSSL's DER. sign and verify report failures through the error code, while
 * memory running out during a check is thrown.
 */
#include "jwt/Algorithms.hpp"

#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "jwt/Errors.hpp"

namespace jwt::algorithm {
namespace {

using error::code;

struct pkey_ctx_deleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

struct ecdsa_sig_deleter {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using ecdsa_sig_handle = std::unique_ptr<ECDSA_SIG, ecdsa_sig_deleter>;

// A check that OpenSSL could not make for want of memory says nothing about the token: it ends
// in std::bad_alloc, never in a verdict. Clears OpenSSL's errors either way.
void throwIfOutOfMemory() {
    bool outOfMemory = false;
    // ERR_get_error removes the entry it returns, so the loop runs until the queue is empty even
    // after a match. Stopping early would leave entries for the thread's next OpenSSL call.
    while (const unsigned long error = ERR_get_error()) {
        outOfMemory = outOfMemory || ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE;
    }
    if (outOfMemory) {
        throw std::bad_alloc();
    }
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

asymmetric::asymmetric(const algorithm_entry& entry, const std::string& public_key,
                       const std::string& private_key, const std::string& private_key_password)
    : entry_(&entry) {
    std::error_code ec;
    // With a private key given, public_key is not read at all.
    if (!private_key.empty()) {
        key_ = helper::load_private_key_from_string(private_key, private_key_password, ec);
        has_private_key_ = true;
    } else {
        key_ = helper::load_public_key_from_string(public_key, ec);
    }
    error::throw_if_error(ec);
    check_key();
    // EdDSA entries name no digest, so md_ stays null and init passes that null on, as OpenSSL
    // requires for Ed25519 and Ed448.
    if (entry.digest != nullptr) {
        md_.reset(EVP_MD_fetch(nullptr, entry.digest, nullptr));
    }
    verify_ctx_.reset(EVP_MD_CTX_new());
    // init reads entry_, md_ and key_, so it comes after all three are set. For EdDSA this context
    // is not copied later, but a key that cannot be set up still fails here and not at the first
    // check.
    if ((entry.digest != nullptr && !md_) || !verify_ctx_ || !init(verify_ctx_.get(), false)) {
        helper::clear_openssl_errors();
        throw std::system_error(code::verifyinit_failed);
    }
}

// Holds the loaded key against the table entry, so that a key of another type, size or curve is
// refused before any context is built on it.
void asymmetric::check_key() const {
    const int type = EVP_PKEY_get_base_id(key_.get());
    if (entry_->family != key_family::ecdsa) {
        // The table lists plain RSA keys for the PS algorithms; a key marked as RSA-PSS is
        // accepted for them as well. The same key under RS256 ends in invalid_key.
        const bool pssKey = entry_->family == key_family::rsa_pss && type == EVP_PKEY_RSA_PSS;
        if (type != entry_->key_type && !pssKey) {
            throw std::system_error(code::invalid_key);
        }
        return;
    }
    const auto invalid = [] {
        helper::clear_openssl_errors();
        throw std::system_error(code::invalid_key);
    };
    if (type != EVP_PKEY_EC) {
        invalid();
    }
    const std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_deleter> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    // Checks the public point itself, for instance that it lies on the curve, which the key type
    // does not tell.
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
        invalid();
    }
    // Compared before the curve name so that a wrong size gets its own error: a P-384 key for
    // ES256 gives 384 against 256 and ends here, while a secp256k1 key passes and fails on the
    // name below.
    if (EVP_PKEY_get_bits(key_.get()) != entry_->key_bits) {
        throw std::system_error(code::invalid_key_size);
    }
    // Two curves share a size (P-256 and secp256k1); the curve must be the algorithm's own.
    std::array<char, 64> group{};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key_.get(), group.data(), group.size(), &length) != 1 ||
        std::strcmp(group.data(), entry_->curve) != 0) {
        invalid();
    }
}

// Sets up a context for signing or verifying with the stored key. On false, OpenSSL's errors are
// still queued and the caller has to clear them. pctx belongs to ctx and must not be freed.
bool asymmetric::init(EVP_MD_CTX* ctx, bool signing) const {
    EVP_PKEY_CTX* pctx = nullptr;
    const int ok = signing ? EVP_DigestSignInit(ctx, &pctx, md_.get(), nullptr, key_.get())
                           : EVP_DigestVerifyInit(ctx, &pctx, md_.get(), nullptr, key_.get());
    if (ok != 1) {
        return false;
    }
    // A plain RSA key defaults to PKCS #1 v1.5 padding, so PSS has to be chosen each time. The
    // padding goes first because OpenSSL accepts the other two settings only under PSS. For PS256
    // the salt is 32 bytes.
    if (entry_->family == key_family::rsa_pss) {
        return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md_.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    return true;
}

std::string asymmetric::sign(std::string_view data, std::error_code& ec) const {
    ec.clear();
    if (!has_private_key_) {
        ec = code::no_private_key;
        return {};
    }
    const helper::evp_md_ctx_handle ctx(EVP_MD_CTX_new());
    if (!ctx) {
        ec = code::sign_context_failed;
        return {};
    }
    if (!init(ctx.get(), true)) {
        helper::clear_openssl_errors();
        ec = code::signinit_failed;
        return {};
    }
    // This size is an upper bound. length goes in as the room available and comes back as the
    // bytes written, since a DER signature varies in length: for ES256 at most 72 bytes, often 70
    // or 71.
    std::string signature(static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())), '\0');
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       bytes(data), data.size()) != 1) {
        helper::clear_openssl_errors();
        ec = code::signfinal_failed;
        return {};
    }
    signature.resize(length);
    return entry_->family == key_family::ecdsa ? der_to_signature(signature, ec) : signature;
}

void asymmetric::verify(std::string_view data, std::string_view signature,
                        std::error_code& ec) const {
    ec.clear();
    const bool ecdsa = entry_->family == key_family::ecdsa;
    std::string der;
    if (ecdsa) {
        // For ES512 a coordinate takes (521 + 7) / 8 = 66 bytes, so only 132 bytes pass. The check
        // also guarantees signature_to_der two equal halves.
        if (signature.size() != 2 * entry_->field_size()) {
            ec = code::invalid_signature;
            return;
        }
        der = signature_to_der(signature);
        // From here the view points into der, which is declared outside this block so that it
        // lives until the check is done.
        signature = der;
    }
    const helper::evp_md_ctx_handle ctx(EVP_MD_CTX_new());
    if (!ctx) {
        // It fails for want of memory alone.
        throw std::bad_alloc();
    }
    // An EdDSA context holds no digest state to copy, so it is set up for every check.
    if (entry_->family == key_family::eddsa) {
        if (!init(ctx.get(), false)) {
            throwIfOutOfMemory();
            ec = code::verifyinit_failed;
            return;
        }
    } else if (EVP_MD_CTX_copy_ex(ctx.get(), verify_ctx_.get()) != 1) {
        // A copy of the context set up with the key fails for want of memory alone.
        helper::clear_openssl_errors();
        throw std::bad_alloc();
    }
    // Used once: the check needs no copy of its key context, which could fail for want of memory
    // and show as a wrong signature.
    EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
    const int verdict =
        EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size());
    if (verdict != 1) {
        // Goes first because it also empties the error queue, so an ordinary mismatch leaves
        // nothing behind for later calls on this thread.
        throwIfOutOfMemory();
        if (verdict < 0 && ecdsa) {
            // Not a verdict, on a signature in DER made here: the check ran out of memory.
            throw std::bad_alloc();
        }
        ec = ecdsa ? code::invalid_signature : code::verifyfinal_failed;
    }
}

// Reads r and s as big-endian numbers from the two halves of raw. The caller must have checked the
// length.
std::string asymmetric::signature_to_der(std::string_view raw) const {
    const int half = static_cast<int>(raw.size() / 2);
    ecdsa_sig_handle sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(bytes(raw), half, nullptr);
    BIGNUM* s = BN_bin2bn(bytes(raw) + half, half, nullptr);
    // On success sig owns r and s, so they are freed by hand only on this failure path, where
    // either may be null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        // Of two halves of the right size, only for want of memory.
        BN_free(r);
        BN_free(s);
        helper::clear_openssl_errors();
        throw std::bad_alloc();
    }
    // The first call only measures. The second writes and moves its pointer past the end, hence
    // the separate out.
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) {
        helper::clear_openssl_errors();
        throw std::bad_alloc();
    }
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_ECDSA_SIG(sig.get(), &out);
    return der;
}

// Turns OpenSSL's DER into r followed by s. Sets ec only on failure and relies on sign having
// cleared it.
std::string asymmetric::der_to_signature(std::string_view der, std::error_code& ec) const {
    const unsigned char* in = bytes(der);
    const ecdsa_sig_handle sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    if (sig) {
        ECDSA_SIG_get0(sig.get(), &r, &s);
    }
    const int half = static_cast<int>(entry_->field_size());
    std::string raw(2 * entry_->field_size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    // Pads each number with leading zeros to the full width: an ES256 r of 31 significant bytes
    // still fills 32, keeping the signature at 64. A number too large for the width fails. Testing
    // sig first keeps the null r and s from being used.
    if (!sig || BN_bn2binpad(r, out, half) != half || BN_bn2binpad(s, out + half, half) != half) {
        helper::clear_openssl_errors();
        ec = code::signature_encoding_failed;
        return {};
    }
    return raw;
}

hmacsha::hmacsha(const algorithm_entry& entry, std::string secret) : name_(entry.alg()) {
    if (secret.empty()) {
        throw std::invalid_argument("empty HMAC secret");
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_.reset(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    // The context holds its own reference to the algorithm, so this one can be released at once.
    EVP_MAC_free(mac);
    std::array<OSSL_PARAM, 2> params{
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(entry.digest), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_MAC_init(ctx_.get(), bytes(secret), secret.size(), params.data()) != 1) {
        helper::clear_openssl_errors();
        throw std::system_error(code::sign_context_failed);
    }
    // Wipes this by-value copy once the context is keyed; the caller's string is untouched.
    OPENSSL_cleanse(secret.data(), secret.size());
}

namespace {

// The tag of data under a keyed context, computed on a copy; empty on failure.
std::string hmacTag(EVP_MAC_CTX* keyed, std::string_view data) {
    // Finalising uses up a context's state, so the keyed one is duplicated and stays ready for
    // further calls.
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed),
                                                                  EVP_MAC_CTX_free);
    if (!ctx) {
        helper::clear_openssl_errors();
        throw std::bad_alloc();
    }
    // Room for the largest digest, cut to the real length below: 32 bytes for HS256. A real tag is
    // never empty, which lets callers read empty as failure.
    std::string tag(EVP_MAX_MD_SIZE, '\0');
    std::size_t length = 0;
    if (EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(tag.data()), &length,
                      tag.size()) != 1) {
        throwIfOutOfMemory();
        return {};
    }
    tag.resize(length);
    return tag;
}

} // namespace

std::string hmacsha::sign(std::string_view data, std::error_code& ec) const {
    ec.clear();
    std::string tag = hmacTag(ctx_.get(), data);
    if (tag.empty()) {
        ec = code::signfinal_failed;
    }
    return tag;
}

void hmacsha::verify(std::string_view data, std::string_view signature, std::error_code& ec) const {
    ec.clear();
    const std::string tag = hmacTag(ctx_.get(), data);
    if (tag.empty()) {
        ec = code::verifyfinal_failed;
        return;
    }
    // The lengths are compared first because CRYPTO_memcmp reads tag.size() bytes from both sides
    // and would run past a shorter signature.
    if (signature.size() != tag.size() ||
        CRYPTO_memcmp(signature.data(), tag.data(), tag.size()) != 0) {
        ec = code::invalid_signature;
    }
}

std::unique_ptr<algo_base> algorithm_entry::signer(const std::string& key) const {
    if (family == key_family::hmac) {
        return std::make_unique<hmacsha>(*this, key);
    }
    return std::make_unique<asymmetric>(*this, "", key);
}

std::unique_ptr<algo_base> algorithm_entry::verifier(const std::string& key) const {
    if (family == key_family::hmac) {
        return std::make_unique<hmacsha>(*this, key);
    }
    // No private key is passed, so calling sign on this object gives no_private_key.
    return std::make_unique<asymmetric>(*this, key);
}

std::unique_ptr<algo_base> make_signer(std::string_view name, const std::string& key) {
    const algorithm_entry* entry = find_algorithm(name);
    if (entry == nullptr) {
        throw std::invalid_argument("unknown algorithm \"" + std::string(name) + "\"");
    }
    return entry->signer(key);
}

// The result points into the constant table, so it stays valid and is not to be freed. "EdDSA"
// finds nothing, since the entries are named ED25519 and ED448.
const algorithm_entry* find_algorithm(std::string_view name) {
    for (const auto& entry : algorithms) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

const algorithm_entry* find_jwk_curve(key_family family, std::string_view jwk_curve) {
    for (const auto& entry : algorithms) {
        // RSA and HMAC entries have an empty curve; without the test for it, an empty jwk_curve
        // would match the first of them.
        if (entry.family == family && !entry.jwk_curve.empty() && entry.jwk_curve == jwk_curve) {
            return &entry;
        }
    }
    return nullptr;
}

std::vector<const algorithm_entry*> algorithms_for_key(EVP_PKEY* key) {
    std::vector<const algorithm_entry*> fitting;
    const int type = EVP_PKEY_get_base_id(key);
    std::array<char, 64> group{};
    std::size_t length = 0;
    const bool named = type == EVP_PKEY_EC &&
                       EVP_PKEY_get_group_name(key, group.data(), group.size(), &length) == 1;
    for (const auto& entry : algorithms) {
        const bool pssKey = entry.family == key_family::rsa_pss && type == EVP_PKEY_RSA_PSS;
        // An RSA key fits six entries, an RSA-PSS key only the three PS ones, and a P-256 key only
        // ES256. HMAC entries have key type 0, which is ruled out explicitly so that a key
        // reporting type 0 cannot match them.
        const bool fits = entry.family == key_family::ecdsa
                              ? named && std::strcmp(group.data(), entry.curve) == 0
                              : (entry.key_type != 0 && entry.key_type == type) || pssKey;
        if (fits) {
            fitting.push_back(&entry);
        }
    }
    return fitting;
}

} // namespace jwt::algorithm
