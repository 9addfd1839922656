// korvane-token: signs a JSON Web Token for the web service, for demos, tests and scripts; also
// makes signing keys and prints the JSON Web Key of a public key, for key set files.
//
//   korvane-token --alg ES256 --key private.pem --issuer plant --audience web --claim
//   roles=operator
//   korvane-token --generate --alg ES256 --key private.pem >public.pem
//   korvane-token --jwk public.pem --alg ES256 --kid key-1
//
// Prints the token (or the public key, or the JWK) and a line end on standard output. Exit
// status: 0 on success, 1 when the key cannot be read, written or used, 2 for a wrong command
// line.

#include "Jwk.hpp"
#include "KeyPair.hpp"

#include "jwt/Jwt.hpp"

#include <korvane/utils/core/command_line.hpp>
#include <korvane/utils/core/standard_streams.hpp>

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

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// The algorithm names are those of the table jwt::algorithm::algorithms, grouped by key;
// tests/e2e/TokenToolTest.cpp checks them against the table.
constexpr std::string_view kUsage =
    R"(Usage: korvane-token --alg ALG (--key FILE | --secret-file FILE) [OPTION]...
       korvane-token --generate --alg ALG (--key FILE | --secret-file FILE)
       korvane-token --jwk FILE --alg ALG [--kid TEXT]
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
  --generate            make a new key instead: the private key (PKCS #8) goes into the
                        new file of --key and the public key is printed; for HS256/384/512
                        a random secret goes into the new file of --secret-file. An RSA key
                        has 2048 bits, an ES key the algorithm's curve. An existing file is
                        never overwritten
  --jwk FILE            print the JSON Web Key of the PEM public key, certificate or private
                        key in FILE instead, with "use" sig, the "alg" of --alg and "kid" from
                        --kid (default: the key's RFC 7638 thumbprint); a certificate also
                        goes into "x5c". Not for HS256/384/512
  --version             print the version
  --help                show this text

Every token also carries "iat", the time it was made, and the header "typ" JWT.
Exit status: 0 success, 1 the key cannot be read, written or used, 2 wrong command line.
)";

// A wrong command line: reported with a hint to --help, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// sign is also the state before any mode option has been seen, which setMode in parseCommandLine
// relies on.
enum class Mode { sign, generate, jwk, help, version };

// What parseCommandLine has checked and run works from. For help and version the other fields may
// be unset or unchecked.
struct Options {
    Mode mode = Mode::sign;
    std::string jwkFile;
    std::string algorithm;
    // Read when signing, but created when generating, where it must not exist yet.
    std::string keyFile;
    bool keyIsSecret = false;
    // The optional fields tell an option that was not given from one given with an empty text: an
    // empty --issuer still produces an "iss" claim.
    std::optional<std::string> issuer;
    std::optional<std::string> audience;
    // Used only while expires is true, so --no-expiry wins over --lifetime in whatever order they
    // come.
    std::int64_t lifetime = 3600;
    bool expires = true;
    std::optional<std::int64_t> notBefore;
    std::optional<std::string> keyId;
    // Kept in the order of the command line, which decides which of two claims with the same name
    // stays.
    std::vector<std::pair<std::string, picojson::value>> claims;
};

// from_chars accepts a minus sign but no plus sign or leading space, and reports a number beyond
// 64 bits as an error. The test of end refuses trailing text: "90s" is read as 90 but stops before
// the s.
std::int64_t parseSeconds(std::string_view option, std::string_view text) {
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        throw UsageError(std::string(option) + " needs a whole number of seconds, not \"" +
                         std::string(text) + "\"");
    return seconds;
}

// Splits at the first equals sign only, so "note=a=b" gives the name note and the value "a=b". The
// value may be empty, the name may not.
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
    bool haveKey = false;
    // The first option that only signing takes, for the message when another mode is asked.
    std::optional<std::string> tokenOption;
    // Giving the same mode twice is accepted; two different ones are refused, whichever comes
    // first.
    const auto setMode = [&](Mode mode) {
        if (options.mode != Mode::sign && options.mode != mode)
            throw UsageError("give only one of --generate, --jwk, --help and --version");
        options.mode = mode;
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        std::optional<std::string_view> attached;
        // Splits the form --name=value at the first equals sign: "--claim=roles=operator" becomes
        // --claim with the value "roles=operator". A value in an argument of its own does not come
        // through here, since value() has already stepped over it.
        if (const std::size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string_view::npos) {
            attached = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        // Moves i forward when the value is the next argument, so a branch may call it only once.
        // That argument is taken whatever it looks like, which lets "--lifetime -60" work.
        const auto value = [&]() -> std::string_view {
            if (attached)
                return *attached;
            if (i + 1 >= arguments.size())
                throw UsageError("option " + std::string(argument) + " needs a value");
            return arguments[++i];
        };
        // Refuses a value attached to an option that has none, such as "--help=yes".
        const auto flag = [&] {
            if (attached)
                throw UsageError("option " + std::string(argument) + " takes no value");
        };

        // Whatever is not listed here counts as a signing option. It is only noted for now,
        // because the mode may come later on the line, as in "--issuer plant --generate". An
        // unknown option lands here too but is refused further down in the same pass.
        const bool sharedOption = argument == "--alg" || argument == "--key" ||
                                  argument == "--secret-file" || argument == "--kid" ||
                                  argument == "--generate" || argument == "--jwk" ||
                                  argument == "--help" || argument == "--version";
        if (!sharedOption && !tokenOption)
            tokenOption = std::string(argument);
        if (argument == "--help") {
            flag();
            setMode(Mode::help);
        } else if (argument == "--version") {
            flag();
            setMode(Mode::version);
        } else if (argument == "--generate") {
            flag();
            setMode(Mode::generate);
        } else if (argument == "--jwk") {
            setMode(Mode::jwk);
            options.jwkFile = value();
        } else if (argument == "--alg") {
            options.algorithm = value();
        } else if (argument == "--key" || argument == "--secret-file") {
            // One flag serves both options, so giving --key twice is refused just like mixing the
            // two.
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
            // Checked while name still holds its text, since the message needs it and the next
            // statement moves it away.
            if (!jwt::traits::kazuho_picojson::parse(json, text))
                throw UsageError("the value of claim \"" + name + "\" is not valid JSON");
            options.claims.emplace_back(std::move(name), std::move(json));
        } else {
            throw UsageError("unknown option \"" + arguments[i] + "\"");
        }
    }
    // These two need neither an algorithm nor a key, so they return before the checks for them. An
    // unknown option beside them has been refused in the loop by then.
    if (options.mode == Mode::help || options.mode == Mode::version)
        return options;

    if (options.algorithm.empty())
        throw UsageError("missing --alg");
    // run looks the name up again and dereferences the result unchecked, so each mode that gets
    // there must have passed this test.
    const jwt::algorithm::algorithm_entry* entry =
        jwt::algorithm::find_algorithm(options.algorithm);
    if (entry == nullptr)
        throw UsageError("unknown algorithm \"" + options.algorithm + "\"");
    const bool hmac = entry->family == jwt::algorithm::key_family::hmac;
    if (options.mode != Mode::sign && tokenOption)
        throw UsageError(*tokenOption + " is for signing a token, not for --generate or --jwk");
    // Returns before the key checks below, because this mode reads the file named by --jwk and has
    // no use for a key option.
    if (options.mode == Mode::jwk) {
        if (hmac)
            throw UsageError("--jwk takes a public key, which " + options.algorithm +
                             " does not have");
        if (haveKey)
            throw UsageError("--jwk reads its own FILE, without --key or --secret-file");
        return options;
    }
    if (!haveKey)
        throw UsageError(hmac ? "missing --secret-file" : "missing --key");
    // Both must be true or both false. ES256 with --secret-file has hmac false and keyIsSecret
    // true, so it is refused, as is HS256 with --key.
    if (hmac != options.keyIsSecret)
        throw UsageError(hmac ? options.algorithm + " signs with --secret-file, not --key"
                              : options.algorithm + " signs with --key, not --secret-file");
    return options;
}

// The path is UTF-8 text on every platform.
std::string readFile(const std::string& path) {
    // A path made from char8_t text is converted from UTF-8 to the platform's own encoding,
    // whereas on Windows a plain std::string would be read in the active code page.
    std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())),
                       std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open \"" + path + "\"");
    // The bytes are taken unchanged, so a line end at the end of a secret file is part of the
    // secret.
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        throw std::runtime_error("cannot read \"" + path + "\"");
    return text;
}

// A new file readable by its owner only; an existing one is left as it is.
void writeNewFile(const std::string& path, const std::string& contents) {
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
#ifdef _WIN32
    std::error_code ec;
    if (std::filesystem::exists(file, ec) || ec)
        throw std::runtime_error("\"" + path + "\" exists already; no key is written over it");
    std::ofstream stream(file, std::ios::binary);
    // The flush is explicit because the stream's destructor would swallow an error in writing the
    // last buffered bytes.
    if (!stream || !stream.write(contents.data(), static_cast<std::streamsize>(contents.size())) ||
        !stream.flush())
        throw std::runtime_error("cannot write \"" + path + "\"");
#else
    // O_CREAT with O_EXCL makes the test for an existing file and the creation a single step, so
    // no file can appear in between. The mode is set at creation, so there is no moment at which
    // others could open the key.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        // errno is saved at once, since building the message may allocate memory and change it.
        const int error = errno;
        throw std::runtime_error(error == EEXIST
                                     ? "\"" + path + "\" exists already; no key is written over it"
                                     : "cannot create \"" + path + "\": " + std::strerror(error));
    }
    std::size_t written = 0;
    // write may take fewer bytes than asked. If it takes 1000 of 1700, the next call starts at
    // offset 1000 with 700 left.
    while (written < contents.size()) {
        const ssize_t count =
            ::write(descriptor, contents.data() + written, contents.size() - written);
        // Interrupted by a signal before anything was written, so the same piece is tried again.
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 also ends the loop, which would otherwise repeat without progress. The
        // error is saved before close, which may set errno itself.
        if (count <= 0) {
            const int error = errno;
            ::close(descriptor);
            throw std::runtime_error("cannot write \"" + path + "\": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(count);
    }
    // Some file systems report a failed write only on closing, so the key counts as written only
    // after this succeeds.
    if (::close(descriptor) != 0)
        throw std::runtime_error("cannot write \"" + path + "\": " + std::strerror(errno));
#endif
}

// Builds the claims in a fixed order, the user's own last, and only then reads the key and signs.
std::string makeToken(const Options& options) {
    using Clock = std::chrono::system_clock;
    // Read once, so that the time claims share one base: with now at 1000, the default lifetime
    // gives an "exp" of 4600 and --not-before -60 an "nbf" of 940.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();

    auto builder = jwt::create();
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
    // Set after the standard claims, and setting a name again replaces its value, so --json-claim
    // can also override "iat" or "exp".
    for (const auto& [name, value] : options.claims)
        builder.set_payload_claim(name, value);

    // A key file that cannot be opened throws here, which main turns into exit status 1.
    const auto signer = jwt::algorithm::make_signer(options.algorithm, readFile(options.keyFile));
    return builder.sign(*signer);
}

// What the chosen mode prints on standard output.
std::string run(const Options& options) {
    // Needs options that parseCommandLine returned for sign, generate or jwk; main deals with help
    // and version before calling this.
    const jwt::algorithm::algorithm_entry& algorithm =
        *jwt::algorithm::find_algorithm(options.algorithm);
    if (options.mode == Mode::jwk)
        return korvane::token::jwkOf(algorithm, readFile(options.jwkFile), options.keyId) + '\n';
    if (options.mode == Mode::generate) {
        const korvane::token::GeneratedKey key = korvane::token::generateKey(algorithm);
        // The private key is written before the public key is returned, so when the file exists
        // already or writing fails, no public key is printed whose private half was not kept.
        writeNewFile(options.keyFile, key.privatePem);
        // Empty for HMAC, so nothing is printed then. The PEM text brings its own line end, unlike
        // the other two modes, where one is added.
        return key.publicPem;
    }
    return makeToken(options) + '\n';
}

} // namespace

int main(int argc, char** argv) {
    // The token line ends in "\n" on every platform, so scripts take it the same way.
    korvane::utils::useBinaryStandardStreams();
    // Declared outside the try block because the steps after it need it. The two blocks keep the
    // statuses apart: a wrong command line ends with 2, a failure while working with 1.
    Options options;
    try {
        options = parseCommandLine(korvane::utils::commandLineArguments(argc, argv));
    } catch (const UsageError& error) {
        std::cerr << "korvane-token: " << error.what() << "\nTry \"korvane-token --help\".\n";
        return 2;
    }
    if (options.mode == Mode::help) {
        std::cout << kUsage;
        return 0;
    }
    if (options.mode == Mode::version) {
        // KORVANE_VERSION must be a string literal, since it is joined with its neighbours at
        // compile time.
        std::cout << "korvane-token " KORVANE_VERSION "\n";
        return 0;
    }
    try {
        // run returns the complete text before any of it is printed, so a failure inside it leaves
        // standard output empty and a script gets no partial token.
        std::cout << run(options);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-token: " << error.what() << '\n';
        return 1;
    }
}
