// korvane-token: signs a JSON Web Token for the web service, for demos, tests and scripts.
//
//   korvane-token --alg ES256 --key private.pem --issuer plant --audience web --claim
//   roles=operator
//
// Prints the token and a line end on standard output. Exit status: 0 on success, 1 when the key
// cannot be read or used, 2 for a wrong command line.

#include "jwt/Jwt.hpp"

#include <korvane/utils/core/command_line.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

namespace {

// The algorithm names are those of the table jwt::algorithm::algorithms, grouped by key;
// tests/e2e/TokenToolTest.cpp checks them against the table.
constexpr std::string_view kUsage =
    R"(Usage: korvane-token --alg ALG (--key FILE | --secret-file FILE) [OPTION]...
Signs a JSON Web Token and prints it on standard output.

  --alg ALG             signature algorithm: RS256 RS384 RS512 PS256 PS384 PS512 ES256
                        ES256K ES384 ES512 ED25519 ED448 (header "alg" EdDSA) HS256 HS384 HS512
  --key FILE            PEM private key, for every algorithm but HS256, HS384 and HS512
  --secret-file FILE    HMAC secret: the file's bytes exactly as they are, for HS256/384/512
  --issuer TEXT         "iss" claim
  --audience TEXT       "aud" claim
  --lifetime SECONDS    "exp" claim this many seconds from now (default 3600; a negative
                        number makes a token that has already expired)
  --no-expiry           no "exp" claim
  --not-before SECONDS  "nbf" claim this many seconds from now (may be negative)
  --kid TEXT            "kid" header, which picks the key from a JWKS
  --claim NAME=TEXT     a further claim with a string value (repeatable)
  --json-claim NAME=JSON
                        a further claim with any JSON value, e.g. roles=["operator","engineer"]
                        (repeatable); later claims replace earlier ones of the same name
  --help                show this text

Every token also carries "iat", the time it was made, and the header "typ" JWT.
Exit status: 0 success, 1 the key cannot be read or used, 2 wrong command line.
)";

// A wrong command line: reported with a hint to --help, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the command line asks for, filled by parseCommandLine and read by makeToken. An empty
// optional leaves its claim or header out, which differs from an empty text: "--issuer=" still
// writes an "iss" claim holding an empty string.
struct Options {
    std::string algorithm;
    std::string keyFile;
    // Tells which of the two key options set keyFile, so that it can be checked against the
    // algorithm's key family.
    bool keyIsSecret = false;
    std::optional<std::string> issuer;
    std::optional<std::string> audience;
    // Seconds added to the signing time; without effect when expires is false.
    std::int64_t lifetime = 3600;
    bool expires = true;
    std::optional<std::int64_t> notBefore;
    std::optional<std::string> keyId;
    // Kept in command line order, because makeToken lets a later claim replace an earlier one.
    std::vector<std::pair<std::string, picojson::value>> claims;
    bool help = false;
};

// Takes an optional minus sign and decimal digits, and nothing else: "-60" gives -60, while "+60",
// " 60", "60s" and numbers that do not fit in 64 bits are refused.
std::int64_t parseSeconds(std::string_view option, std::string_view text) {
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars stops quietly at the first character it cannot use, so "60s" is caught only by
    // comparing the end position.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        throw UsageError(std::string(option) + " needs a whole number of seconds, not \"" +
                         std::string(text) + "\"");
    return seconds;
}

// Splits at the first equals sign, so the value may contain more of them: "a=b=c" gives "a" and
// "b=c". An empty value, as in "a=", is accepted, an empty name is not.
std::pair<std::string, std::string> splitClaim(std::string_view option, std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0)
        throw UsageError(std::string(option) + " needs NAME=VALUE, not \"" + std::string(text) +
                         "\"");
    return {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

// The command line, program name first.
Options parseCommandLine(const std::vector<std::string>& arguments) {
    Options options;
    // Kept apart from keyFile, so a second key option is refused even if the first one named an
    // empty path.
    bool haveKey = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        std::optional<std::string_view> attached;
        // An option may carry its value after an equals sign. Only the first one splits, so
        // "--claim=roles=operator" becomes the option "--claim" with the attached value
        // "roles=operator".
        if (const std::size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string_view::npos) {
            attached = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        // Returns the attached value or else consumes the next argument by advancing i, so a
        // branch must call it no more than once. The next argument is taken even when it starts
        // with a dash, which lets "--lifetime -60" work.
        const auto value = [&]() -> std::string_view {
            if (attached)
                return *attached;
            if (i + 1 >= arguments.size())
                throw UsageError("option " + std::string(argument) + " needs a value");
            return arguments[++i];
        };
        // Options without a value call this to refuse an attached one, such as "--no-expiry=1".
        const auto flag = [&] {
            if (attached)
                throw UsageError("option " + std::string(argument) + " takes no value");
        };

        if (argument == "--help") {
            flag();
            // Parsing goes on after --help, so a wrong option later on the line is still an error.
            options.help = true;
        } else if (argument == "--alg") {
            options.algorithm = value();
        } else if (argument == "--key" || argument == "--secret-file") {
            if (haveKey)
                throw UsageError("give one of --key and --secret-file, once");
            haveKey = true;
            options.keyIsSecret = argument == "--secret-file";
            options.keyFile = value();
        } else if (argument == "--issuer") {
            options.issuer = std::string(value());
        } else if (argument == "--audience") {
            options.audience = std::string(value());
        } else if (argument == "--lifetime") {
            options.lifetime = parseSeconds(argument, value());
        } else if (argument == "--no-expiry") {
            flag();
            options.expires = false;
        } else if (argument == "--not-before") {
            options.notBefore = parseSeconds(argument, value());
        } else if (argument == "--kid") {
            options.keyId = std::string(value());
        } else if (argument == "--claim") {
            auto [name, text] = splitClaim(argument, value());
            options.claims.emplace_back(std::move(name), picojson::value(std::move(text)));
        } else if (argument == "--json-claim") {
            auto [name, text] = splitClaim(argument, value());
            picojson::value json;
            if (!jwt::traits::kazuho_picojson::parse(json, text))
                throw UsageError("the value of claim \"" + name + "\" is not valid JSON");
            options.claims.emplace_back(std::move(name), std::move(json));
        } else {
            // No value has been consumed in this branch, so i still points at the option, and the
            // message shows it whole with any attached value.
            throw UsageError("unknown option \"" + arguments[i] + "\"");
        }
    }
    // Returns before the checks for required options, so --help works alone.
    if (options.help)
        return options;

    // These checks wait until the whole line is read, so the options may come in any order.
    if (options.algorithm.empty())
        throw UsageError("missing --alg");
    const jwt::algorithm::algorithm_entry* entry =
        jwt::algorithm::find_algorithm(options.algorithm);
    if (entry == nullptr)
        throw UsageError("unknown algorithm \"" + options.algorithm + "\"");
    const bool hmac = entry->family == jwt::algorithm::key_family::hmac;
    // The algorithm is known by now, so the message can name the one key option that fits it.
    if (!haveKey)
        throw UsageError(hmac ? "missing --secret-file" : "missing --key");
    // HMAC algorithms need a secret file and the others a PEM key; HS256 with --key has hmac true
    // and keyIsSecret false and is refused.
    if (hmac != options.keyIsSecret)
        throw UsageError(hmac ? options.algorithm + " signs with --secret-file, not --key"
                              : options.algorithm + " signs with --key, not --secret-file");
    return options;
}

// The path is UTF-8 text on every platform.
std::string readFile(const std::string& path) {
    // A path built from char8_t text is converted from UTF-8, where plain char text would be read
    // in the platform's own encoding. Binary mode keeps the bytes of an HMAC secret unchanged.
    std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())),
                       std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open \"" + path + "\"");
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        throw std::runtime_error("cannot read \"" + path + "\"");
    return text;
}

// Sets the header fields and claims, then reads the key and signs. It expects options that passed
// parseCommandLine, since the algorithm name and kind of key are not checked again here.
std::string makeToken(const Options& options) {
    using Clock = std::chrono::system_clock;
    // One clock reading serves all the time claims, so "exp" minus "iat" is exactly the lifetime:
    // with now at 1000, a lifetime of 3600 gives 4600 and one of -60 gives 940.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();

    auto builder = jwt::create<jwt::traits::kazuho_picojson>();
    builder.set_type("JWT");
    if (options.keyId)
        builder.set_key_id(*options.keyId);
    if (options.issuer)
        builder.set_payload_claim("iss", picojson::value(*options.issuer));
    if (options.audience)
        builder.set_payload_claim("aud", picojson::value(*options.audience));
    builder.set_payload_claim("iat", picojson::value(now));
    if (options.expires)
        builder.set_payload_claim("exp", picojson::value(now + options.lifetime));
    if (options.notBefore)
        builder.set_payload_claim("nbf", picojson::value(now + *options.notBefore));
    // Set last, so a claim given by name replaces the ones above: "--json-claim exp=5000"
    // overrides the computed expiry.
    for (const auto& [name, value] : options.claims)
        builder.set_payload_claim(name, value);

    const auto signer = jwt::algorithm::make_signer(options.algorithm, readFile(options.keyFile));
    return builder.sign(*signer);
}

} // namespace

// Parsing and signing have separate try blocks because their failures end in different exit
// statuses, 2 for a UsageError and 1 for an error from the key or the signing.
int main(int argc, char** argv) {
#ifdef _WIN32
    // The token line ends in "\n" on every platform, so scripts take it the same way.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    Options options;
    try {
        options = parseCommandLine(korvane::utils::commandLineArguments(argc, argv));
    } catch (const UsageError& error) {
        std::cerr << "korvane-token: " << error.what() << "\nTry \"korvane-token --help\".\n";
        return 2;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    try {
        // makeToken finishes before anything is printed, so a failure in it leaves standard output
        // empty.
        std::cout << makeToken(options) << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-token: " << error.what() << '\n';
        return 1;
    }
}
