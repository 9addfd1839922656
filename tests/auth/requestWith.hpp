#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libhttp/HttpsKit.hpp"

namespace korvane::plugins::webService::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request's header lines as the HTTPS kit delivers them, in order; they point into `headers`,
// which must outlive them.
//
//     const Headers headers{{"Authorization", "Bearer " + token}};
//     checkRequestAuthorization(provider, requestWith(headers));
struct RequestLines {
    std::vector<korvane::libhttp::Header> lines;
    operator korvane::libhttp::Headers() const { return korvane::libhttp::Headers(lines); }
};

inline RequestLines requestWith(const Headers& headers) {
    RequestLines request;
    for (const auto& [name, value] : headers) {
        request.lines.push_back({name, value});
    }
    return request;
}

} // namespace korvane::plugins::webService::test
