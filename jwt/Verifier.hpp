// Checks decoded tokens against a fixed set of allowed algorithms with their keys.
//
//     jwt::verifier verifier;
//     verifier.allow_algorithm(jwt::algorithm::rs256(publicPem));
//     verifier.allow_algorithm(jwt::algorithm::find_algorithm("PS256")->verifier(publicPem));
//     std::error_code ec;
//     verifier.verify_signature(token, ec); // jwt::error::code::wrong_algorithm, ...
//
// verify_signature looks up the token's header "alg" among the allowed algorithms (never
// anything else: the token cannot choose an algorithm or key of its own) and checks the
// signature over the header and payload. It does not look at the time claims: a token's
// lifetime is judged by jwt::check_lifetime (jwt/Lifetime.hpp). A missing or non-string "alg"
// throws as decoded_jwt::get_algorithm does. A verifier is immutable once built, so
// verify_signature may run on several threads at once.
#pragma once

#include <concepts>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "jwt/Algorithms.hpp"
#include "jwt/DecodedJwt.hpp"
#include "jwt/Errors.hpp"

namespace jwt {

class verifier {
public:
    // Allows the algorithm under its own name; an algorithm of the same name is replaced.
    verifier& allow_algorithm(std::shared_ptr<const algorithm::algo_base> algorithm) {
        for (auto& allowed : algorithms_) {
            if (allowed->name() == algorithm->name()) {
                allowed = std::move(algorithm);
                return *this;
            }
        }
        algorithms_.push_back(std::move(algorithm));
        return *this;
    }
    template <std::derived_from<algorithm::algo_base> Algorithm>
    verifier& allow_algorithm(Algorithm algorithm) {
        return allow_algorithm(std::make_shared<const Algorithm>(std::move(algorithm)));
    }

    void verify_signature(const decoded_jwt& token, std::error_code& ec) const {
        ec.clear();
        const std::string& name = token.get_algorithm();
        const algorithm::algo_base* algorithm = nullptr;
        for (const auto& allowed : algorithms_) {
            if (allowed->name() == name) {
                algorithm = allowed.get();
                break;
            }
        }
        if (algorithm == nullptr) {
            ec = error::code::wrong_algorithm;
            return;
        }
        algorithm->verify(token.get_signing_input(), token.get_signature(), ec);
    }

private:
    std::vector<std::shared_ptr<const algorithm::algo_base>> algorithms_;
};

} // namespace jwt
