// Test keys of tests/jwt/data, the fifteen algorithms with the keys that fit them, and the
// message of what a step throws.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jwt/Algorithms.hpp"

namespace jwt::test {

// The message of the exception that f throws, or "no error".
inline std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

inline std::string dataPath(const std::string& name) {
    return std::string(KORVANE_JWT_TEST_DATA) + "/" + name;
}

inline std::string readData(const std::string& name) {
    std::ifstream in(dataPath(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        throw std::runtime_error("cannot read test data " + name);
    }
    return text.str();
}

// The standard base64 of a PEM certificate's DER bytes, as a JWKS "x5c" entry holds it.
inline std::string certificateBase64(const std::string& name) {
    std::istringstream pem(readData(name));
    std::string line;
    std::string base64;
    while (std::getline(pem, line)) {
        if (!line.starts_with("-----")) {
            base64 += line;
        }
    }
    return base64;
}

struct AlgorithmCase {
    std::string name; // as in the verification method table
    std::string alg;  // the header "alg" of its tokens
    std::string key;  // base name of the key files: KEY-a.key, KEY-a.pub, KEY-b.pub
    bool hmac() const { return key.empty(); }
    // Signing key (private PEM or secret) and verifying key (public PEM or the same secret).
    std::string signingKey() const {
        return hmac() ? "secret of " + name : readData(key + "-a.key");
    }
    std::string verifyingKey() const { return hmac() ? signingKey() : readData(key + "-a.pub"); }
    std::string otherVerifyingKey() const {
        return hmac() ? "another secret" : readData(key + "-b.pub");
    }
};

inline std::string caseName(const testing::TestParamInfo<AlgorithmCase>& info) {
    return info.param.name;
}

inline const std::vector<AlgorithmCase>& allAlgorithms() {
    static const std::vector<AlgorithmCase> cases{
        {"RS256", "RS256", "rsa"},   {"RS384", "RS384", "rsa"},
        {"RS512", "RS512", "rsa"},   {"HS256", "HS256", ""},
        {"HS384", "HS384", ""},      {"HS512", "HS512", ""},
        {"ES256", "ES256", "p256"},  {"ES256K", "ES256K", "secp256k1"},
        {"ES384", "ES384", "p384"},  {"ES512", "ES512", "p521"},
        {"PS256", "PS256", "rsa"},   {"PS384", "PS384", "rsa"},
        {"PS512", "PS512", "rsa"},   {"ED25519", "EdDSA", "ed25519"},
        {"ED448", "EdDSA", "ed448"},
    };
    return cases;
}

// The verifying algorithm of a table name, from a public key, certificate or secret.
inline std::unique_ptr<algorithm::algo_base> verifyingAlgorithm(const std::string& name,
                                                                const std::string& key) {
    const algorithm::algorithm_entry* entry = algorithm::find_algorithm(name);
    if (entry == nullptr) {
        throw std::invalid_argument("no algorithm " + name);
    }
    return entry->verifier(key);
}

} // namespace jwt::test
