/*
 * Ties each failure of a key source to a label and to the kind text a fetch reports, through one
 * constant table that is read by position in one direction and searched by text in the other.
 */
#include "verification/KeySourceHealth.hpp"

namespace korvane::plugins::webService {

namespace {

struct FailureName {
    KeySourceHealth::Failure failure;
    std::string_view label;
    // The kind text of a fetch failure (HttpsFetch, RemoteKeySet); empty for the file's kinds.
    std::string_view fetchKind;
};

// Rows must stand in the order of the enumerators' values, since label() indexes by them. A
// missing row would still compile and leave an empty label at the end.
constexpr std::array<FailureName, KeySourceHealth::kFailures> kNames{{
    {KeySourceHealth::Failure::read, "read", ""},
    {KeySourceHealth::Failure::keys, "keys", "keys"},
    {KeySourceHealth::Failure::dns, "dns", "DNS"},
    {KeySourceHealth::Failure::tcp, "tcp", "TCP"},
    {KeySourceHealth::Failure::tls, "tls", "TLS"},
    {KeySourceHealth::Failure::http, "http", "HTTP"},
    {KeySourceHealth::Failure::httpStatus, "http_status", "HTTP status"},
    {KeySourceHealth::Failure::json, "json", "JSON"},
    {KeySourceHealth::Failure::issuer, "issuer", "issuer"},
    {KeySourceHealth::Failure::discovery, "discovery", "discovery"},
    {KeySourceHealth::Failure::proxy, "proxy", "proxy"},
    {KeySourceHealth::Failure::redirect, "redirect", "redirect"},
    {KeySourceHealth::Failure::size, "size", "size"},
    {KeySourceHealth::Failure::timeout, "timeout", "timeout"},
    {KeySourceHealth::Failure::other, "other", ""},
}};

} // namespace

std::string_view KeySourceHealth::label(Failure failure) {
    return kNames[static_cast<std::size_t>(failure)].label;
}

KeySourceHealth::Failure KeySourceHealth::failureOf(std::string_view kind) {
    for (const FailureName& name : kNames) {
        // The match is exact, case included: "DNS" gives dns, "dns" gives other. Without the empty
        // check, an empty kind would match the first row, read.
        if (!name.fetchKind.empty() && name.fetchKind == kind) {
            return name.failure;
        }
    }
    return Failure::other;
}

} // namespace korvane::plugins::webService
