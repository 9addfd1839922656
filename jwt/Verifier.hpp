// Checks decoded tokens against a fixed set of allowed algorithms with their keys.
//
//     auto verifier = jwt::verify<jwt::traits::kazuho_picojson>()
//                         .allow_algorithm(jwt::algorithm::rs256(publicPem));
//     std::error_code ec;
//     verifier.verify(token, ec); // or verifier.verify(token), which throws
//     verifier.verify_signature(token, ec); // algorithm and signature only
//
// verify_signature looks up the token's header "alg" among the allowed algorithms (never
// anything else: the token cannot choose an algorithm or key of its own) and checks the
// signature over the header and payload. verify then also checks the time claims "exp", "iat"
// and "nbf" (jwt/Lifetime.hpp) without leeway: a token is valid during the second of its
// "exp". A time claim that is not a number throws jwt::error::bad_cast; a missing or non-string
// "alg" throws as decoded_jwt::get_algorithm does. A verifier is immutable once built, so verify
// may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "jwt/Algorithms.hpp"
#include "jwt/DecodedJwt.hpp"
#include "jwt/Errors.hpp"
#include "jwt/Lifetime.hpp"

namespace jwt {

// The system's real-time clock.
struct default_clock {
    std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now(); }
};

template <typename Clock, typename Traits> class verifier {
public:
    explicit verifier(Clock clock) : clock_(std::move(clock)) {}

    // Allows the algorithm under its own name; an algorithm of the same name is replaced.
    template <typename Algorithm> verifier& allow_algorithm(Algorithm algorithm) {
        std::shared_ptr<const algorithm::algo_base> shared =
            std::make_shared<Algorithm>(std::move(algorithm));
        for (auto& allowed : algorithms_) {
            if (allowed->name() == shared->name()) {
                allowed = std::move(shared);
                return *this;
            }
        }
        algorithms_.push_back(std::move(shared));
        return *this;
    }

    void verify_signature(const decoded_jwt<Traits>& token, std::error_code& ec) const {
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
            ec = error::token_verification_error::wrong_algorithm;
            return;
        }
        algorithm->verify(token.get_signing_input(), token.get_signature(), ec);
    }

    void verify(const decoded_jwt<Traits>& token, std::error_code& ec) const {
        verify_signature(token, ec);
        if (ec) {
            return;
        }
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch())
                .count();
        const auto& payload = token.get_payload_json();
        const auto issued = payload.find("iat");
        const bool issuedLater = issued != payload.end() && numeric_date_after(issued->second, now);
        if (check_lifetime(payload, now) != lifetime::valid || issuedLater) {
            ec = error::token_verification_error::token_expired;
        }
    }

    void verify(const decoded_jwt<Traits>& token) const {
        std::error_code ec;
        verify(token, ec);
        error::throw_if_error(ec);
    }

private:
    Clock clock_;
    std::vector<std::shared_ptr<const algorithm::algo_base>> algorithms_;
};

template <typename Traits> verifier<default_clock, Traits> verify() {
    return verifier<default_clock, Traits>(default_clock{});
}

} // namespace jwt
