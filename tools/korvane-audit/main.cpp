// korvane-audit verify [--anchor SEQ:SHA256] [--since TIME] FILE...
//     checks the chain of an audit trail, oldest file first, that it still holds the record
//     that an earlier verify printed as its last, and that no records are missing since TIME
//     (RFC 3339 UTC, "2027-01-05T03:00:00Z"), a time the Server ran
// korvane-audit show FILE...
//     prints its records one to a line, readably

#include "audit/AuditChain.hpp"
#include "audit/AuditLog.hpp"
#include "audit/AuditRecord.hpp"

#include <korvane/utils/core/standard_streams.hpp>
#include <picojson.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using korvane::plugins::webService::appendJsonString;
using korvane::plugins::webService::ChainBreak;
using korvane::plugins::webService::checkAuditTrail;
using korvane::plugins::webService::TimeSpan;
using korvane::plugins::webService::TrailAnchor;

// "SEQ:SHA256", as verify prints the last record.
std::optional<TrailAnchor> parseAnchor(std::string_view text) {
    // The npos test has to come first: without a colon the subtraction wraps round to text.size(),
    // so a bare text of 64 characters would pass the length test. With "12:" and 64 characters the
    // size is 67 and the colon is at 2, and 67 - 2 - 1 gives 64.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || text.size() - colon - 1 != 64)
        return std::nullopt;
    TrailAnchor anchor;
    // from_chars stops at the first character that is no digit and reports a number too large for
    // seq as an error. Comparing end with the colon therefore refuses "12x:…", where the 12 alone
    // would have been read.
    const auto [end, error] = std::from_chars(text.data(), text.data() + colon, anchor.seq);
    if (error != std::errc{} || end != text.data() + colon)
        return std::nullopt;
    anchor.sha256 = text.substr(colon + 1);
    return anchor;
}

constexpr std::string_view kUsage = "usage: korvane-audit verify [--anchor SEQ:SHA256] "
                                    "[--since TIME] FILE...\n"
                                    "       korvane-audit show FILE...\n"
                                    "Files in order, oldest first: audit.log.2 audit.log.1 "
                                    "audit.log; TIME as 2027-01-05T03:00:00Z\n";

// Prints the findings of checkAuditTrail and turns them into the exit status: 0 when nothing is
// wrong, 1 otherwise. All the checking happens in that one call; from there on the function only
// reads the result.
int verify(const std::vector<std::filesystem::path>& files,
           const std::optional<TrailAnchor>& anchor, const std::optional<TimeSpan>& span) {
    using Start = korvane::plugins::webService::TrailCheck::Start;
    using Anchor = korvane::plugins::webService::TrailCheck::Anchor;
    const auto check = checkAuditTrail(files, anchor, span);
    const auto place = [](const ChainBreak& at) {
        return at.file.string() + ":" + std::to_string(at.line) + ": ";
    };
    // A cut is reported but does not change the exit status, which depends on the breaks and, with
    // a time given, on the silences and the end of the trail.
    for (const ChainBreak& cut : check.cuts)
        std::cout << place(cut) << "a line cut off by a stop, named by the record after it\n";
    for (const ChainBreak& broken : check.breaks)
        std::cout << place(broken) << broken.reason << "\n";
    std::cout << check.records << " records, ";
    if (check.breaks.empty())
        std::cout << "chain intact\n";
    else
        std::cout << "chain broken in " << check.breaks.size()
                  << (check.breaks.size() == 1 ? " place\n" : " places\n");
    // Without a record there is no start, end or last record to describe, so the report ends here
    // and the breaks alone decide the status.
    if (check.records == 0)
        return check.breaks.empty() ? 0 : 1;
    switch (check.start) {
    case Start::firstRecord:
        std::cout << "starts with the trail's first record\n";
        break;
    case Start::afterRemoval:
        std::cout << "starts with record " << check.firstSeq
                  << ", after the records of a removed file that the trail names\n";
        break;
    case Start::empty:
    case Start::unaccounted:
        std::cout << "starts with record " << check.firstSeq
                  << ": nothing in the trail accounts for the records before it\n";
        break;
    }
    if (check.endsWithStop)
        std::cout << "ends with a stop\n";
    else
        std::cout << "does not end with a stop: the Server is running, or stopped without closing "
                     "the trail, or records were removed from its end\n";
    // The anchor is dereferenced only in these two states, so checkAuditTrail must report them
    // only when it was given one. Other states print nothing here.
    if (check.anchor == Anchor::matches)
        std::cout << "record " << anchor->seq << " is the one anchored\n";
    else if (check.anchor == Anchor::rotatedAway)
        std::cout << "record " << anchor->seq
                  << " of the anchor is older than the trail's first record\n";
    // The text after "anchor" has the form that parseAnchor reads, so it can be kept and passed to
    // a later run as --anchor. For a last record 120 it is "120:" followed by that record's hash.
    std::cout << "last record " << check.lastSeq << ", anchor " << check.lastSeq << ":"
              << check.lastSha256 << "\n";
    // The silences and the missing end are judged against the time of --since, so without one they
    // are neither printed nor counted.
    if (!span)
        return check.breaks.empty() ? 0 : 1;
    for (const ChainBreak& silence : check.silences)
        std::cout << place(silence) << silence.reason << "\n";
    // The two messages tell apart a trail closed by a stop that lies before the time given and one
    // whose last record is simply too old with no stop after it.
    if (check.endMissing && check.endsWithStop)
        std::cout << "records missing at the end: the trail ends with a stop at " << check.lastTime
                  << ", before the time given\n";
    else if (check.endMissing)
        std::cout << "records missing at the end: the last record, at " << check.lastTime
                  << ", is older than the checkpoint interval (" << check.checkpoint.count()
                  << " s), and no stop follows it; or the Server ended without closing the trail\n";
    else
        std::cout << "no records missing at the end\n";
    // The && operators bind tighter than the conditional, so the status is 0 only when all three
    // conditions hold.
    return check.breaks.empty() && check.silences.empty() && !check.endMissing ? 0 : 1;
}

// A member's text for show: a text as it is but with line ends and control characters escaped
// (so that no text a client sent starts a line of its own), anything else as JSON.
std::string shown(const picojson::value& value) {
    // Numbers, booleans, arrays and objects keep their JSON form; a nested text therefore keeps
    // its quotes, unlike one at the top level.
    if (!value.is<std::string>())
        return value.serialize();
    std::string quoted;
    // The escaping is left to appendJsonString, and the quote it puts at each end is then dropped.
    // A text of a, line end, b becomes the four characters a\nb, and an empty text, written as two
    // quotes, gives substr(1, 0), which is empty.
    appendJsonString(quoted, value.get<std::string>());
    return quoted.substr(1, quoted.size() - 2);
}

// Stops with status 1 at the first file that cannot be opened; the records of the files before it
// are printed by then. Lines that are no records do not change the status.
int show(const std::vector<std::filesystem::path>& files) {
    // The members every record has, in front; the rest follow as name=value.
    static const std::vector<std::string> kFront = {"time",   "seq",    "event", "port",
                                                    "client", "method", "path"};
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << file.string() << ": cannot be read\n";
            return 1;
        }
        std::string line;
        while (std::getline(in, line)) {
            picojson::value record;
            // picojson::parse returns its error text, empty on success. The test for an object is
            // needed as well, since a line such as 5 or [1] is valid JSON, and
            // get<picojson::object> below must not be called on it.
            if (!picojson::parse(record, line).empty() || !record.is<picojson::object>()) {
                std::cout << "(not a record) " << line << "\n";
                continue;
            }
            const auto& members = record.get<picojson::object>();
            std::string text;
            // The order comes from kFront, not from the record, and a member the record lacks is
            // skipped without a placeholder.
            for (const auto& name : kFront) {
                if (const auto it = members.find(name); it != members.end())
                    text.append(shown(it->second)).push_back(' ');
            }
            // The object is a std::map, so the remaining members come in the order of their names.
            // A record with time T, seq 3, event start and user a is printed as "T 3 start
            // user=a".
            for (const auto& [name, value] : members) {
                if (name != "prev" && std::find(kFront.begin(), kFront.end(), name) == kFront.end())
                    text.append(name).append("=").append(shown(value)).push_back(' ');
            }
            // Each member leaves a space behind it, and the last one is removed here. The test
            // matters for a record that is empty or holds only "prev", since pop_back on an empty
            // string is undefined.
            if (!text.empty())
                text.pop_back();
            std::cout << text << "\n";
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Lines end in "\n" on every platform, as the trail's own lines do.
    korvane::utils::useBinaryStandardStreams();
    // The shortest valid call has three arguments: the program, the command and one file.
    if (argc < 3) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string_view command = argv[1];
    if (command == "verify") {
        std::optional<TrailAnchor> anchor;
        std::optional<TimeSpan> span;
        // Index of the first argument not yet read. Options come in pairs, so it moves by two, and
        // the first argument without "--" ends them: whatever follows is a file name.
        int first = 2;
        // Each option once, with its value; a value that is not one is a usage error.
        for (; first < argc && std::string_view(argv[first]).starts_with("--"); first += 2) {
            const std::string_view option = argv[first];
            // An option at the very end has no value, and the test keeps argv from being read past
            // its last argument.
            const char* value = first + 1 < argc ? argv[first + 1] : "";
            // Stays false for an unknown option, for one given twice (its optional is already set)
            // and for a value that does not parse, so all three end in the same usage error.
            bool taken = false;
            if (option == "--anchor" && !anchor) {
                anchor = parseAnchor(value);
                taken = anchor.has_value();
            } else if (option == "--since" && !span) {
                // The span runs from the time given to the moment the option is read.
                if (const auto since = korvane::plugins::webService::parseRfc3339(value))
                    span = TimeSpan{*since, std::chrono::system_clock::now()};
                taken = span.has_value();
            }
            if (!taken) {
                std::cerr << kUsage;
                return 2;
            }
        }
        // With "verify --anchor X" and no file, first is 4 and so is argc: the options took
        // everything and there is nothing to check.
        if (first >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        return verify(std::vector<std::filesystem::path>(argv + first, argv + argc), anchor, span);
    }
    // show has no options, so whatever follows the command is taken as a file name, even if it
    // starts with "--".
    const std::vector<std::filesystem::path> files(argv + 2, argv + argc);
    if (command == "show")
        return show(files);
    std::cerr << kUsage;
    return 2;
}
