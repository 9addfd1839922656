#pragma once

#include "auth/AccessRules.hpp"
#include "http/ReadTarget.hpp"
#include "http/RequestContext.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::plugins::webService {

// The access rules of the configuration's authentication provider, applied to a request before
// any element is touched. Each throws the provider's forbidden AuthenticationError
// (insufficient_scope) when the request's principal may not; without rules each returns at once.
//
//     checkEndpointAccess(request, AccessKind::write); // before the body is read
//     handleWrite(request, resolveEndpoint(...));

// For the endpoint the URL's path names (nothing is checked without a path: resolution refuses it).
void checkEndpointAccess(const RequestContext& request, AccessKind kind);

// For a batch: it passes only when every endpoint it names may be read (or written), and its
// refusal names none of them.
void checkBatchAccess(const RequestContext& request, std::span<const std::string> paths,
                      AccessKind kind = AccessKind::read);

// For a batch whose body names its endpoints, before that body is read: it passes when some
// endpoint below the batch's directory may be read (or written).
void checkBatchDirectoryAccess(const RequestContext& request, std::string_view directory,
                               AccessKind kind = AccessKind::read);

// Whether the access rules let the request's principal do `kind` to the endpoint at `path`,
// without a refusal: for what is only given where it may be (a written value read back).
bool mayAccess(const RequestContext& request, std::string_view path, AccessKind kind);

// The endpoints a batch URL's query lists (resolveQueryBatch), once checkBatchAccess has let them
// be read.
std::vector<BatchEntry> resolveAccessibleQueryBatch(const RequestContext& request);

} // namespace korvane::plugins::webService
