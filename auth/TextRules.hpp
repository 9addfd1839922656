#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::plugins::webService {

// Character rules for texts placed in WWW-Authenticate challenges. The checks return nothing when
// the text is acceptable, else the reason for the first offending byte.

// A text that goes between double quotes (the realm): printable ASCII, blanks included.
std::optional<std::string> validateQuotedText(std::string_view text);

// A bare token (a scope name): printable ASCII without blank, double quote and backslash.
std::optional<std::string> validateTokenText(std::string_view text);

// Puts a backslash before every backslash and double quote so the text can stand between quotes.
std::string escapeQuotedText(std::string_view text);

} // namespace korvane::plugins::webService
