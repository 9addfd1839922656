#pragma once

#include "libhttp/HeldBytes.hpp"

#include <cstddef>
#include <string>

namespace korvane::libhttp {

// One client of the kit, as the request callbacks name it (a token's subject) or, until they do,
// by its connection's address: what all its connections hold together, so that no client can
// take the room of the others. Shared by its connections; the kit finds it by key while any of
// them lives.
//
//   std::shared_ptr<Client> client = kit.client(key);
//   if (!client->bytes.take(n)) refuse();   // past the client's share
struct Client {
    Client(std::string key, std::size_t share) : key(std::move(key)), bytes(share) {}

    const std::string key;
    // Bodies and answers held by its connections, within the client's share of the kit's bound.
    HeldBytes bytes;
    // Its connections marked as having been granted a request; under the kit's registry mutex.
    std::size_t proven = 0;
};

} // namespace korvane::libhttp
