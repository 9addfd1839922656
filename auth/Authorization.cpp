#include <algorithm>
#include <string_view>

#include "auth/AbstractAuthenticationProvider.hpp"
#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "libhttp/libhttp.h"
#include "server/Server.hpp"

namespace korvane::plugins::webService {

namespace {

constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kAuthenticationRequired = "authentication required";

// Header names and auth-scheme words are compared without regard to ASCII letter case.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&lower](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

void Server::checkAuthorization(const httplib_request_info& requestInformation) const {
    const char* authorization = nullptr;
    for (int i = 0; i < requestInformation.num_headers; ++i) {
        const auto& header = requestInformation.http_headers[i];
        if (!equalIgnoringCase(header.name, "Authorization")) {
            continue;
        }
        if (authorization != nullptr) {
            constexpr std::string_view duplicate = "duplicate Authorization header";
            throw HttpError(httpStatus::kBadRequest, duplicate,
                            authenticationChallenge(kInvalidRequest, duplicate));
        }
        authorization = header.value;
    }
    if (authorization == nullptr) {
        throw HttpError(httpStatus::kUnauthorized, kAuthenticationRequired,
                        authenticationChallenge({}, {}));
    }
    const std::string_view value(authorization);
    if (value.empty()) {
        throw HttpError(httpStatus::kBadRequest, kAuthenticationRequired,
                        authenticationChallenge(kInvalidRequest, "empty authentication field"));
    }
    const auto scheme = authenticationProvider->scheme();
    if (value.size() <= scheme.size() ||
        !equalIgnoringCase(value.substr(0, scheme.size()), scheme) || value[scheme.size()] != ' ') {
        constexpr std::string_view unsupported = "unsupported authentication scheme";
        throw HttpError(httpStatus::kBadRequest, unsupported,
                        authenticationChallenge(kInvalidRequest, unsupported));
    }
    authenticationProvider->authenticate(value.substr(scheme.size() + 1));
}

std::string Server::authenticationChallenge(std::string_view errorCode,
                                            std::string_view errorMessage) const {
    if (!authenticationProvider) {
        return {};
    }
    return authenticationProvider->challenge(errorCode, errorMessage);
}

} // namespace korvane::plugins::webService
