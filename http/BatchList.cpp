/*
 * Turns the endpoint list of a batch request into full paths below one directory. parseBatchQuery
 * checks the "_=" prefix and the item count, then splits at "+" and decodes each item through
 * decodeQueryComponent; parseBatchBody walks a JSON array and leaves each element to
 * batchBodyPath. Query refusals are HttpErrors, while a bad body path is raised as a decoder error
 * at its location.
 */
#include "http/BatchList.hpp"

#include "http/BatchLimits.hpp"
#include "http/HttpError.hpp"
#include "http/HttpStatus.hpp"
#include "text/Ascii.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace korvane::plugins::webService {

namespace decoder = korvane::utils::json::decoder;

namespace {

[[noreturn]] void throwQueryError(std::string_view message) {
    throw HttpError(httpStatus::kBadRequest, message, "");
}

} // namespace

void throwUnsupportedQuery() {
    throwQueryError("unsupported query parameters");
}

// The limit itself still passes: only a count of kMaxBatchItems + 1 or more is answered 413.
void checkBatchItemCount(std::size_t count) {
    if (count > kMaxBatchItems) {
        throw HttpError(httpStatus::kPayloadTooLarge,
                        "batch names more than " + std::to_string(kMaxBatchItems) + " endpoints",
                        "");
    }
}

std::vector<std::string> parseBatchQuery(std::optional<std::string_view> query,
                                         std::string_view directory) {
    if (!query || query->empty()) {
        throwQueryError("missing query parameters");
    }
    std::string_view list = *query;
    if (!list.starts_with("_=")) {
        throwUnsupportedQuery();
    }
    list.remove_prefix(2);
    std::vector<std::string> paths;
    // "_=" alone names nothing and gives an empty list, not an error; the caller decides what that
    // means.
    if (list.empty()) {
        return paths;
    }
    // One item more than there are separators: "a+b+c" has two "+" and three items.
    const auto items = static_cast<std::size_t>(std::count(list.begin(), list.end(), '+')) + 1;
    checkBatchItemCount(items);
    paths.reserve(items);
    // Items are split before decoding, so "%2B" stays inside its item.
    for (std::size_t start = 0;;) {
        // For the last item `end` is npos; `end - start` is then larger than what is left, and
        // substr cuts it to the rest of the list.
        const std::size_t end = list.find('+', start);
        const std::string item = decodeQueryComponent(list.substr(start, end - start));
        // The checks look at the decoded text, so "%2Fa" is refused like "/a". A trailing "+", as
        // in "_=a+", leaves an empty last item and ends here.
        if (item.empty()) {
            throwQueryError("query contains an empty endpoint path");
        }
        if (item.front() == '/') {
            throwQueryError("query contains an endpoint path that starts with a slash (\"/\")");
        }
        if (item.back() == '/') {
            throwQueryError("query contains an endpoint path that ends in a slash (\"/\")");
        }
        std::string& full = paths.emplace_back();
        full.reserve(directory.size() + item.size());
        full.append(directory).append(item);
        if (end == std::string_view::npos) {
            return paths;
        }
        start = end + 1;
    }
}

// Strict, unlike the kit's decoding of paths: a broken escape in a list of names is refused.
std::string decodeQueryComponent(std::string_view item) {
    std::string decoded;
    decoded.reserve(item.size());
    for (std::size_t i = 0; i < item.size(); ++i) {
        if (item[i] != '%') {
            decoded += item[i];
            continue;
        }
        // An escape needs three characters from "%" on: in "a%2" only two are left at i = 1.
        if (item.size() - i < 3) {
            throwQueryError("incomplete %-encoding in query parameter");
        }
        const int high = korvane::text::hexDigitValue(item[i + 1]);
        const int low = korvane::text::hexDigitValue(item[i + 2]);
        if (high < 0 || low < 0) {
            throwQueryError("invalid %-encoding in query parameter");
        }
        // "%2F" gives 2 * 16 + 15 = 47, the byte "/". The two digits are skipped here and the "%"
        // by the loop's own step.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::vector<std::string> parseBatchBody(decoder::Document& document, std::string_view directory) {
    std::vector<std::string> paths;
    for (const decoder::Value& element : document.readAsArray()) {
        // Counted as the elements come, so an overlong list is refused before it is held.
        checkBatchItemCount(paths.size() + 1);
        paths.push_back(
            batchBodyPath(element.asString<std::string_view>(), element.location(), directory));
    }
    // An empty array gives an empty list.
    return paths;
}

std::string batchBodyPath(std::string_view item, const decoder::Location& location,
                          std::string_view directory) {
    // Relative paths as written: no percent-decoding, "+" and "%" are ordinary characters.
    if (item.empty()) {
        decoder::throwWithLocation(location, std::runtime_error("empty endpoint path"));
    }
    if (item.front() == '/' || item.back() == '/') {
        decoder::throwWithLocation(
            location,
            std::runtime_error("endpoint path must not start or end with a slash (\"/\")"));
    }
    std::string path;
    path.reserve(directory.size() + item.size());
    path.append(directory).append(item);
    return path;
}

} // namespace korvane::plugins::webService
