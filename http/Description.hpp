// The Server's description of itself, an OpenAPI 3.1 document of what it answers to one
// principal: a path item per endpoint that principal may read or write (get and head where it may
// read a readable endpoint, post where it may write a writable one, with its value read back
// where it may read it too), the batch reads of every directory where it may read some endpoint
// and the batch writes of every one where it may write some, the answers and refusals of each,
// and the bearer token scheme. An endpoint the principal may not reach is left out, so the document
// tells no more than trying would. Built per request from the endpoint table alone, without reading
// any element, in one pass and in endpoint path order:
//
//     const Description description(configuration, principal);
//     StringOutputStream out(connection, headroom, kLargestSize, description.expectedSize());
//     description.write(out, hostHeader); // out.written() is the document
#pragma once

#include <korvane/utils/io/output_stream.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::plugins::webService {

class Principal;
struct Endpoint;
struct ServerConfiguration;

// The document depends on the token that asked, so no shared cache may keep it.
inline constexpr std::string_view kDescriptionCacheControl = "Cache-Control: private, no-cache";

// The request's Host header value when it is a host name, an IPv4 address or a bracketed IPv6
// address, with an optional port: what the document names as the Server's address. Empty for
// any other text, which is never echoed; the document then gives the address relative to itself.
std::string_view describedAuthority(std::string_view host);

// What one principal may reach, found when made, so that the document's size is known before
// it is written. Refers to the configuration, which must outlive it.
class Description {
public:
    using EndpointEntry = std::pair<const std::string, Endpoint>;

    Description(const ServerConfiguration& configuration, const Principal& principal);

    // A little more than the document will take.
    std::size_t expectedSize() const;
    // Writes the document; `host` is the request's Host header value.
    void write(utils::io::OutputStream<char>& out, std::string_view host) const;

private:
    struct Reached {
        const EndpointEntry* entry;
        bool read;
        bool write;
    };

    const ServerConfiguration& configuration_;
    // In path order.
    std::vector<Reached> reached_;
};

// The same document as a string.
std::string description(const ServerConfiguration& configuration, const Principal& principal,
                        std::string_view host);

} // namespace korvane::plugins::webService
