/*
 * Puts the authentication provider's access rules in front of endpoint access. Every check first
 * asks restrictingProvider for a provider with rules and lets the request pass when there is none;
 * otherwise the provider judges the request's principal. The check functions refuse by throwing,
 * while mayAccess returns the answer.
 */
#include "http/AccessCheck.hpp"

#include "auth/AbstractAuthenticationProvider.hpp"
#include "http/EndpointResolution.hpp"
#include "http/ServerConfiguration.hpp"
#include "libhttp/HttpsKit.hpp"

#include <utility>

namespace korvane::plugins::webService {

namespace {

// The provider when it has access rules, else null.
const AbstractAuthenticationProvider* restrictingProvider(const RequestContext& request) {
    const AbstractAuthenticationProvider* provider =
        request.configuration.authenticationProvider.get();
    return provider != nullptr && provider->restrictsAccess() ? provider : nullptr;
}

const Principal& principalOf(const RequestContext& request) {
    // Static because a reference to it is returned. A request without a principal is still judged,
    // as a default Principal, and does not skip the rules.
    static const Principal kNobody;
    return request.principal != nullptr ? *request.principal : kNobody;
}

} // namespace

void checkEndpointAccess(const RequestContext& request, AccessKind kind) {
    if (const auto* provider = restrictingProvider(request);
        provider != nullptr && request.http.path())
        provider->authorize(principalOf(request), *request.http.path(), kind);
}

void checkBatchAccess(const RequestContext& request, std::span<const std::string> paths,
                      AccessKind kind) {
    const auto* provider = restrictingProvider(request);
    if (provider == nullptr)
        return;
    // The first refused path throws and ends the loop; an empty list passes.
    for (const std::string& path : paths)
        provider->authorize(principalOf(request), path, kind);
}

void checkBatchDirectoryAccess(const RequestContext& request, std::string_view directory,
                               AccessKind kind) {
    if (const auto* provider = restrictingProvider(request))
        provider->authorizeBelow(principalOf(request), directory, kind);
}

bool mayAccess(const RequestContext& request, std::string_view path, AccessKind kind) {
    const auto* provider = restrictingProvider(request);
    return provider == nullptr || provider->allows(principalOf(request), path, kind);
}

std::vector<BatchEntry> resolveAccessibleQueryBatch(const RequestContext& request) {
    std::vector<std::string> paths =
        resolveQueryBatchPaths(request.configuration, request.http.head());
    // Must come before the paths are moved away; a refusal here leaves the batch entries
    // unresolved.
    checkBatchAccess(request, paths);
    return resolveBatchEntries(request.configuration, std::move(paths));
}

} // namespace korvane::plugins::webService
