// The Server's description of itself, an OpenAPI 3.1 document of what it answers to one
// principal: a path item per endpoint that principal may read or write (get and head where it may
// read a readable endpoint, post where it may write a writable one), the batch reads of every
// directory where it may read some endpoint, the answers and refusals of each, and the bearer
// token scheme. An endpoint the principal may not reach is left out, so the document tells no
// more than trying would. Built per request from the endpoint table alone, without reading any
// element, in one pass and in endpoint path order:
//
//     StringOutputStream out(connection, headroom, StringOutputStream::kLargestSize, 0);
//     writeDescription(out, configuration, principal, hostHeader);
//     // out.written() is the document
#pragma once

#include <korvane/utils/io/output_stream.hpp>

#include <string>
#include <string_view>

namespace korvane::plugins::webService {

class Principal;
struct ServerConfiguration;

// The request's Host header value when it is a host name, an IPv4 address or a bracketed IPv6
// address, with an optional port: what the document names as the Server's address. Empty for
// any other text, which is never echoed; the document then gives the address relative to itself.
std::string_view describedAuthority(std::string_view host);

// Writes the document for `principal` to `out`; `host` is the request's Host header value.
void writeDescription(utils::io::OutputStream<char>& out, const ServerConfiguration& configuration,
                      const Principal& principal, std::string_view host);

// The same document as a string.
std::string description(const ServerConfiguration& configuration, const Principal& principal,
                        std::string_view host);

} // namespace korvane::plugins::webService
