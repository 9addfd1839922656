#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libhttp/libhttp.h"

namespace korvane::plugins::webService::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request record of a GET of /plant/boiler as the HTTPS kit delivers it, with these header
// lines in order; it points into `headers`, which must outlive it.
//
//     const Headers headers{{"Authorization", "Bearer " + token}};
//     checkRequestAuthorization(provider, requestWith(headers));
inline httplib_request_info requestWith(const Headers& headers) {
    httplib_request_info request{};
    request.request_method = "GET";
    request.local_uri = "/plant/boiler";
    request.content_length = -1;
    for (const auto& [name, value] : headers) {
        request.http_headers[request.num_headers++] = {name.c_str(), value.c_str()};
    }
    return request;
}

} // namespace korvane::plugins::webService::test
