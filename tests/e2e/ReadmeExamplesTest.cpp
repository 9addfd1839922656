// The examples of README.md and of the pages in docs/, run for real: every JSON block parses, every
// configuration example is accepted by korvane-host, and every curl request gets the status
// written beside it. The shell examples of the README, of the requests page and of the first
// Server's page are run by bash as they stand, in a folder laid out like the checkout. The whole
// model of the plant page serves a request of each kind; the start-up errors page lists every
// text the configuration readers raise. The links between those pages lead to a page and a
// heading that exist.
#include "Harness.hpp"
#include "support/ChildProcess.hpp"
#include "support/IdentityProvider.hpp"

#include "support/TcpConnection.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TestCertificate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvane::test {
namespace {

constexpr std::chrono::seconds kStartTimeout{60};
constexpr std::string_view kExampleBase = "https://localhost:8443";
// The README takes the demo's port from the file the demo writes.
constexpr std::string_view kDemoBase = "https://localhost:$PORT";
// The page whose shell examples set up and start a Server of their own.
constexpr std::string_view kFirstServerPage = "docs/first-server.md";

// One page of the documentation, named by its path from the source folder.
struct Page {
    std::string name;
    std::string text;
};

// README.md, then the pages of docs/ in the order of their names.
const std::vector<Page>& pages() {
    // Read once, on first use; later calls and the regex iterators over the texts share this one
    // copy.
    static const std::vector<Page> all = [] {
        const std::filesystem::path root = KORVANE_SOURCE_DIR;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(root / "docs"))
            if (entry.path().extension() == ".md")
                files.push_back(entry.path());
        // Directory order is unspecified, so sorting makes runs repeatable. README.md goes in
        // front afterwards, which lets exampleModel() look there first.
        std::sort(files.begin(), files.end());
        files.insert(files.begin(), root / "README.md");
        std::vector<Page> read;
        for (const std::filesystem::path& file : files) {
            std::ifstream stream(file, std::ios::binary);
            std::ostringstream text;
            text << stream.rdbuf();
            // Names such as "docs/page.md" have forward slashes on every platform, because the
            // link test looks up its targets by them.
            const std::string name = file.lexically_relative(root).generic_string();
            if (text.str().empty())
                throw std::runtime_error("cannot read " + name);
            read.push_back({name, text.str()});
        }
        return read;
    }();
    return all;
}

const std::regex& anyFence() {
    // The lazy middle part stops at the first closing fence; a greedy one would swallow the prose
    // between two blocks. The newline after the closing fence is not consumed, so a block on the
    // very next line can still match.
    static const std::regex fence("(^|\\n) *```[a-z]*\\n[\\s\\S]*?\\n *```");
    return fence;
}

// A fenced block of one language, with the page it stands on.
struct Block {
    std::string page;
    std::string text;
};

// The fenced blocks of that language on every page.
std::vector<Block> fencedBlocks(std::string_view language) {
    // Group 2 is the content without the newline before the closing fence. Indentation inside the
    // block stays.
    const std::regex fence("(^|\\n) *```" + std::string(language) + "\\n([\\s\\S]*?)\\n *```");
    std::vector<Block> blocks;
    for (const Page& page : pages())
        for (std::sregex_iterator it(page.text.begin(), page.text.end(), fence), end; it != end;
             ++it)
            blocks.push_back({page.name, (*it)[2].str()});
    return blocks;
}

picojson::value parsed(const std::string& text) {
    // picojson reports a syntax error as text and leaves throwing to the caller; the block is
    // added to the message so that the page's example can be found.
    picojson::value value;
    const std::string error = picojson::parse(value, text);
    if (!error.empty())
        throw std::runtime_error("not JSON: " + error + "\n" + text);
    return value;
}

std::string pem(EVP_PKEY* key) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        throw std::runtime_error("cannot write a public key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Copied while the BIO that owns the bytes is still alive.
    return std::string(data, static_cast<std::size_t>(size));
}

// Takes ownership of the key, so a freshly generated one can be passed straight in. The null check
// turns a failed generation into an exception.
std::string generatedPublicKey(EVP_PKEY* key) {
    if (key == nullptr)
        throw std::runtime_error("cannot generate a key");
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, &EVP_PKEY_free);
    return pem(key);
}

// A key set with one ES256 key that carries its certificate, as an identity provider would.
std::string jwksOf(const TestCertificate& certificate) {
    const std::string& text = certificate.certificatePem();
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> x509(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    // With a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free below. A certificate that could not be read takes the -1 path and throws.
    unsigned char* der = nullptr;
    const int length = x509 ? i2d_X509(x509.get(), &der) : -1;
    if (length <= 0)
        throw std::runtime_error("cannot encode the certificate");
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL, hence the extra 1. For 400 bytes that is 4 * 134 + 1 = 537; the resize then
    // drops the NUL and leaves 536.
    std::string base64(4 * ((static_cast<std::size_t>(length) + 2) / 3) + 1, '\0');
    base64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, length)));
    OPENSSL_free(der);
    // "x5c" takes standard Base64 of the DER, not the URL-safe alphabet that other JWK members
    // use.
    return R"({"keys": [{"kty": "EC", "use": "sig", "alg": "ES256", "kid": "k1", "x5c": [")" +
           base64 + R"("]}]})";
}

// The files the examples name under /etc/korvane/ (and the logs' under /var/log/korvane/),
// made for real in a temporary folder.
class ExampleFiles {
public:
    ExampleFiles() {
        files_["server.pem"] = certificate_.path();
        files_["token-public.pem"] =
            certificate_.writeFile("token-public.pem", generatedPublicKey(EVP_EC_gen("P-256")));
        files_["rsa-public.pem"] =
            certificate_.writeFile("rsa-public.pem", generatedPublicKey(EVP_RSA_gen(2048)));
        files_["hmac-secret"] = certificate_.writeFile("hmac-secret", "a shared secret\n");
        files_["jwks.json"] = certificate_.writeFile("jwks.json", jwksOf(keySetCertificate_));
        files_["login-ca.pem"] =
            certificate_.writeFile("login-ca.pem", keySetCertificate_.certificatePem());
        files_["plant-web-audit.log"] = files_["jwks.json"].parent_path() / "plant-web-audit.log";
        files_["plant-web-access.log"] = files_["jwks.json"].parent_path() / "plant-web-access.log";
    }

    // The JSON text with every /etc/korvane/NAME and /var/log/korvane/NAME replaced by the real
    // file's path, escaped as a JSON string's content (a Windows path has backslashes).
    std::string substituted(const std::string& text) const {
        const std::regex placeholder("/(?:etc|var/log)/korvane/([A-Za-z0-9._-]+)");
        std::string result;
        auto last = text.cbegin();
        for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
            const auto file = files_.find((*it)[1].str());
            if (file == files_.end())
                throw std::runtime_error("no example file for " + it->str());
            const std::string quoted = picojson::value(utf8Text(file->second)).serialize();
            result.append(last, (*it)[0].first).append(quoted, 1, quoted.size() - 2);
            last = (*it)[0].second;
        }
        return result.append(last, text.cend());
    }

    std::filesystem::path write(std::string_view name, const std::string& contents) const {
        return certificate_.writeFile(name, contents);
    }

    // The file an example names, or a new one's path in the same folder.
    std::filesystem::path path(const std::string& name) const {
        const auto file = files_.find(name);
        return file != files_.end() ? file->second : files_.at("jwks.json").parent_path() / name;
    }

private:
    TestCertificate certificate_;
    // A second certificate, so the key in the key set is not the one the Server uses for TLS.
    TestCertificate keySetCertificate_;
    std::map<std::string, std::filesystem::path> files_;
};

// The first complete model of the pages, the one the request examples run against.
picojson::object exampleModel() {
    // Pages are searched in the order of pages(), and blocks in the order they stand. A block that
    // is not JSON throws here instead of being passed over.
    for (const Block& block : fencedBlocks("json")) {
        const picojson::value value = parsed(block.text);
        if (value.is<picojson::object>() && value.contains("microservices"))
            return value.get<picojson::object>();
    }
    throw std::runtime_error("no page has a complete model");
}

// The inside of an object without its braces, the form Harness::Model takes: {"a":1,"b":2} gives
// "a": 1, "b": 2. An empty object gives an empty string, which the Harness takes as nothing to
// add.
std::string members(const picojson::object& object) {
    std::string text;
    for (const auto& [name, value] : object) {
        if (!text.empty())
            text += ", ";
        text += picojson::value(name).serialize() + ": " + value.serialize();
    }
    return text;
}

// A configuration example as a whole model: complete models as they stand, a Server, an
// "@JWT" or a verification method inside the least model around it.
std::optional<std::string> modelOf(const std::string& block, int port) {
    // Returns nothing for JSON that is no configuration, such as an array or a response body, and
    // the caller skips it. The shape decides the rest: "microservices" marks a whole model,
    // "provider" a Server, and a single member starting with "@" an authentication or verification
    // method.
    const picojson::value value = parsed(block);
    if (!value.is<picojson::object>())
        return std::nullopt;
    const picojson::object& object = value.get<picojson::object>();
    // Fragments borrow the elements of the example model, so that endpoints shown in a Server
    // example have something to refer to.
    const std::string elements = members(exampleModel().at("elements").get<picojson::object>());
    const std::string server = R"("provider": "WebService", "class": "Server", "portNumber": )" +
                               std::to_string(port) +
                               R"(, "serverCertificate": "/etc/korvane/server.pem", )";
    const auto wrapped = [&](const std::string& authentication) {
        return R"({"elements": {)" + elements + R"(}, "microservices": {"web": {)" + server +
               R"("authentication": )" + authentication + "}}}";
    };
    // Runners are up side by side, so each example needs a port of its own. Only this exact
    // spelling is replaced, blank included; the rest of the block stays as the page shows it.
    if (object.contains("microservices"))
        return std::regex_replace(block, std::regex(R"("portNumber": 8443)"),
                                  R"("portNumber": )" + std::to_string(port));
    if (object.contains("provider")) {
        return R"({"elements": {)" + elements + R"(}, "microservices": {"web": )" +
               std::regex_replace(block, std::regex(R"("portNumber": 8443)"),
                                  R"("portNumber": )" + std::to_string(port)) +
               "}}";
    }
    // With two or more members, or a name without "@", the block is no method that could be
    // wrapped.
    if (object.size() != 1 || !object.begin()->first.starts_with("@"))
        return std::nullopt;
    if (object.contains("@JWT"))
        return wrapped(block);
    // For example {"@JWKS": {...}} becomes the value of "verification". The issuer and audience
    // are fillers, as no token is sent to these runners.
    return wrapped(R"({"@JWT": {"issuer": "i", "audience": "a", "verification": )" + block + "}}");
}

TEST(ReadmeExamplesTest, JsonBlocksParse) {
    const std::vector<Block> blocks = fencedBlocks("json");
    EXPECT_FALSE(blocks.empty());
    for (const Block& block : blocks)
        EXPECT_NO_THROW(parsed(block.text)) << block.page;
}

// The anchor a heading gets: lower case, punctuation dropped, blanks as hyphens.
std::string anchorOf(std::string_view heading) {
    std::string anchor;
    for (const char c : heading) {
        // std::isalnum and std::tolower are undefined for negative values, which a plain char may
        // hold for bytes beyond ASCII.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_')
            anchor.push_back(static_cast<char>(std::tolower(byte)));
        else if (c == ' ')
            anchor.push_back('-');
    }
    return anchor;
}

TEST(ReadmeExamplesTest, LinksLeadToAPageAndHeading) {
    // Fenced blocks are left out: a "#" there starts a comment, not a heading.
    const auto prose = [](const Page& page) {
        // "$1" puts back the newline before the fence, so the lines around a removed block do not
        // run together.
        return std::regex_replace(page.text, anyFence(), "$1");
    };
    // Filled for every page before any link is checked, since links may lead to pages that come
    // later. A page enters the map with its first heading.
    std::map<std::string, std::set<std::string>> anchors;
    for (const Page& page : pages()) {
        const std::string text = prose(page);
        const std::regex heading("(^|\\n)#+ +([^\\n]+)");
        for (std::sregex_iterator it(text.begin(), text.end(), heading), end; it != end; ++it)
            anchors[page.name].insert(anchorOf((*it)[2].str()));
    }
    int links = 0;
    for (const Page& page : pages()) {
        const std::string text = prose(page);
        // Group 1 is the path, group 2 the "#" part if there is one, and group 3 the anchor
        // without "#". The path is empty for a link within the page.
        const std::regex link(R"(\]\(([^)#\s]*)(#([^)\s]*))?\))");
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            const std::string target = (*it)[1].str();
            // Web addresses are not followed.
            if (target.find("://") != std::string::npos)
                continue;
            SCOPED_TRACE(page.name + ": " + it->str());
            ++links;
            // Targets are relative to the page they stand on: "../README.md" on "docs/page.md"
            // joins to "docs/../README.md" and normalizes to "README.md", the name used as key.
            const std::string linked =
                target.empty() ? page.name
                               : (std::filesystem::path(page.name).parent_path() / target)
                                     .lexically_normal()
                                     .generic_string();
            const auto found = anchors.find(linked);
            if (found == anchors.end()) {
                ADD_FAILURE() << "no page " << linked;
            } else if ((*it)[2].matched) {
                EXPECT_TRUE(found->second.contains((*it)[3].str())) << "no such heading";
            }
        }
    }
    // Guards against a pattern that matches nothing, which would let the test pass without
    // checking a link.
    EXPECT_GT(links, 0);
}

TEST(ReadmeExamplesTest, ConfigurationExamplesAreAccepted) {
    const ExampleFiles files;
    struct Run {
        Block example;
        std::unique_ptr<ChildProcess> host;
    };
    // All runners start at once and are stopped together, which keeps the test short.
    std::vector<Run> runs;
    for (const Block& block : fencedBlocks("json")) {
        const std::optional<std::string> model = modelOf(block.text, freeLoopbackPort());
        if (!model)
            continue;
        // Substitution comes after modelOf(), because the wrapper around a fragment names
        // /etc/korvane/server.pem too. The running number gives each runner its own file.
        const std::filesystem::path file = files.write(
            "model-" + std::to_string(runs.size()) + ".json", files.substituted(*model));
        runs.push_back({block, std::make_unique<ChildProcess>(
                                   "korvane-host", std::vector<std::string>{file.string()})});
    }
    EXPECT_FALSE(runs.empty());
    for (Run& run : runs) {
        SCOPED_TRACE(run.example.page + ":\n" + run.example.text);
        // Not a fatal check: after one example fails, the others are still waited for and stopped.
        EXPECT_TRUE(run.host->waitForError("korvane-host: ready\n", kStartTimeout))
            << run.host->standardError();
    }
    // Every runner is asked before any exit status is collected, so they can shut down side by
    // side.
    for (Run& run : runs)
        run.host->requestStop();
    for (Run& run : runs) {
        SCOPED_TRACE(run.example.page + ":\n" + run.example.text);
        EXPECT_EQ(run.host->stop(), 0);
    }
}

// One curl command line of the pages as the request it sends, with the status it states.
struct CurlExample {
    std::string line;
    std::string request;
    std::string status;
};

// Splits a command line into words, with single and double quotes as the shell takes them.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> result;
    // Empty optional means between words, which differs from a word that is empty: '' yields an
    // empty argument, while several blanks yield none.
    std::optional<std::string> word;
    char quote = 0;
    for (const char c : line) {
        if (quote != 0 && c == quote) {
            // A closing quote does not end the word, so 'a b'"c" becomes the single word a bc.
            // Only a blank or the end of the line does.
            quote = 0;
        } else if (quote != 0) {
            // The word exists here, because the opening quote created it. Nothing is expanded, so
            // "$AUTH" arrives as those five characters and curlExample() fills it in.
            word->push_back(c);
        } else if (c == '\'' || c == '"') {
            quote = c;
            word.emplace(word.value_or(""));
        } else if (c == ' ') {
            if (word)
                result.push_back(std::move(*word));
            word.reset();
        } else {
            word.emplace(word.value_or("")).push_back(c);
        }
    }
    if (quote != 0)
        throw std::runtime_error("unbalanced quote");
    if (word)
        result.push_back(std::move(*word));
    return result;
}

CurlExample curlExample(const std::string& line, const Harness& server) {
    const std::smatch status = [&] {
        std::smatch match;
        if (!std::regex_search(line, match, std::regex(R"( +# (\d{3})$)")))
            throw std::runtime_error("no status at the end of the line");
        return match;
    }();
    const std::vector<std::string> arguments = words(status.prefix().str());
    std::string method = "GET";
    std::string target;
    std::string headers;
    std::optional<std::string> body;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const auto next = [&]() -> const std::string& {
            if (++i == arguments.size())
                throw std::runtime_error(argument + " needs a value");
            return arguments[i];
        };
        if (argument == "--cacert") {
            next();
        } else if (argument == "-H") {
            const std::string& header = next();
            headers +=
                (header == "$AUTH" ? "Authorization: Bearer " + server.token() : header) + "\r\n";
        } else if (argument == "--head") {
            method = "HEAD";
        } else if (argument == "-X") {
            method = next();
        } else if (argument == "--json") {
            body = next();
            method = "POST";
            headers += "Content-Type: application/json\r\nAccept: application/json\r\n";
        } else if (argument.starts_with(kExampleBase)) {
            target = argument.substr(kExampleBase.size());
        } else if (argument.starts_with(kDemoBase)) {
            target = argument.substr(kDemoBase.size());
        } else {
            throw std::runtime_error("unknown curl argument " + argument);
        }
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
    if (body)
        request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    request += "\r\n" + body.value_or("");
    return {line, request, status[1].str()};
}

TEST(ReadmeExamplesTest, RequestExamplesGetTheirStatus) {
    const picojson::object model = exampleModel();
    const picojson::object& server =
        model.at("microservices").get<picojson::object>().begin()->second.get<picojson::object>();
    picojson::object extra;
    for (const char* member : {"extraReadAttributes", "descriptionPath"})
        if (server.contains(member))
            extra.emplace(member, server.at(member));
    Harness harness({.elements = members(model.at("elements").get<picojson::object>()),
                     .endpoints = members(server.at("endpoints").get<picojson::object>()),
                     .serverMembers = members(extra)});

    int requests = 0;
    for (const Block& block : fencedBlocks("sh")) {
        if (block.page == kFirstServerPage)
            continue;
        std::istringstream lines(block.text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("curl "))
                continue;
            SCOPED_TRACE(block.page + ": " + line);
            ++requests;
            const CurlExample example = curlExample(line, harness);
            const std::string reply = harness.exchange(example.request);
            EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + example.status) << reply;
        }
    }
    EXPECT_GT(requests, 0);
}

TEST(ReadmeExamplesTest, TheDemoServesTheExampleModel) {
    std::ifstream stream(std::filesystem::path(KORVANE_SOURCE_DIR) / "demo" / "model.json.in");
    std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"@PORT@", "8443"},
                                             {"@CERTIFICATE@", R"("/etc/korvane/server.pem")"},
                                             {"@TOKEN_KEY@", R"("/etc/korvane/token-public.pem")"}})
        text = std::regex_replace(text, std::regex(placeholder), value);
    EXPECT_EQ(parsed(text), picojson::value(exampleModel()));
}

// The sources that read a Server's settings or the runner's model and command line: every text
// they stop the start-up with is listed on the start-up errors page. A new source that reads
// settings joins this list.
constexpr std::string_view kConfigurationSources[] = {
    "server/Server.cpp",
    "server/Lifecycle.cpp",
    "auth/AbstractAuthenticationProvider.cpp",
    "auth/AccessRules.cpp",
    "auth/ClaimCondition.cpp",
    "auth/JwtAuthenticationProvider.cpp",
    "auth/TextRules.cpp",
    "auth/loadAuthenticationProvider.cpp",
    "verification/ConfiguredFilePath.cpp",
    "verification/HttpsAddress.cpp",
    "verification/JwksTokenVerification.cpp",
    "verification/SimpleTokenVerification.cpp",
    "verification/loadTokenVerification.cpp",
    "audit/AuditLogSettings.cpp",
    "http/Cors.cpp",
    "http/ServerConfiguration.cpp",
    "live/LiveSettings.cpp",
    "platform/HostAddress.cpp",
    "host/runner/main.cpp",
    "host/runner/model_reader.cpp",
    "host/runner/plugin_library.cpp",
    "host/runner/runner.cpp",
    "host/src/plugin/generic_element.cpp",
    "host/src/plugin/registries.cpp",
    "host/src/plugin/resolver.cpp",
    "host/src/plugin/unknown_parameter_error.cpp",
    "host/src/utils/decoder.cpp",
};
// Texts of those sources that are raised only once the Server runs: a redirect is met while a
// key set is fetched.
const std::set<std::string> kNotAtStartUp = {"blank or control character in the redirect",
                                             "redirect to "};

// A C++ source as the pieces that matter here: names, punctuation, and string literals (adjacent
// ones joined, escapes resolved), without comments, character literals and preprocessor lines.
struct SourceToken {
    enum Kind { name, punctuation, text } kind;
    std::string value;
};

std::vector<SourceToken> sourceTokens(const std::string& source) {
    std::vector<SourceToken> tokens;
    const auto appendText = [&](std::string text) {
        if (!tokens.empty() && tokens.back().kind == SourceToken::text)
            tokens.back().value += text;
        else
            tokens.push_back({SourceToken::text, std::move(text)});
    };
    const auto skipTo = [&](std::size_t from, std::string_view end) {
        const std::size_t at = source.find(end, from);
        return at == std::string::npos ? source.size() : at + end.size();
    };
    static const std::regex rawOpening(R"(^R"([^(\s]{0,16})\()");
    for (std::size_t i = 0; i < source.size();) {
        const char c = source[i];
        std::smatch raw;
        if (source.compare(i, 2, "//") == 0 || (c == '#' && (i == 0 || source[i - 1] == '\n'))) {
            i = skipTo(i, "\n");
        } else if (source.compare(i, 2, "/*") == 0) {
            i = skipTo(i, "*/");
        } else if (c == 'R' && std::regex_search(source.cbegin() + static_cast<std::ptrdiff_t>(i),
                                                 source.cend(), raw, rawOpening)) {
            const std::string end = ")" + raw[1].str() + "\"";
            const std::size_t start = i + static_cast<std::size_t>(raw.length(0));
            i = skipTo(start, end);
            appendText(source.substr(start, i - end.size() - start));
        } else if (c == '"' || c == '\'') {
            std::string text;
            for (++i; i < source.size() && source[i] != c; ++i) {
                if (source[i] == '\\' && i + 1 < source.size()) {
                    const char escaped = source[++i];
                    text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                } else {
                    text += source[i];
                }
            }
            ++i;
            if (c == '"')
                appendText(std::move(text));
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t end = i;
            while (end < source.size() &&
                   (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_'))
                ++end;
            tokens.push_back({SourceToken::name, source.substr(i, end - i)});
            i = end;
        } else {
            if (!std::isspace(static_cast<unsigned char>(c)))
                tokens.push_back({SourceToken::punctuation, std::string(1, c)});
            ++i;
        }
    }
    return tokens;
}

// The string literals of a source that make up the texts it raises: those in the arguments of
// the calls that raise (fail, throwWithLocation, the standard exceptions, the JSON reader's
// errors, a usage error), in a file path check's messages, and those returned or assigned, which
// the reading code raises in turn.
std::vector<std::string> raisedTexts(const std::string& source) {
    static const std::set<std::string> raising = {
        "fail",       "throwWithLocation", "runtime_error", "invalid_argument", "out_of_range",
        "usageError", "syntaxError",       "unexpected",    "typeError"};
    const std::vector<SourceToken> tokens = sourceTokens(source);
    std::vector<std::string> texts;
    const auto is = [&](std::size_t i, SourceToken::Kind kind, std::string_view value = {}) {
        return i < tokens.size() && tokens[i].kind == kind &&
               (value.empty() || tokens[i].value == value);
    };
    // An "=" that is not part of a comparison ("==", "!=", "<=", ">=").
    const auto assignment = [&](std::size_t i) {
        return is(i, SourceToken::punctuation, "=") &&
               !(i > 0 && tokens[i - 1].kind == SourceToken::punctuation &&
                 std::string_view("=!<>").find(tokens[i - 1].value) != std::string_view::npos);
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind == SourceToken::name && raising.contains(tokens[i].value) &&
            is(i + 1, SourceToken::punctuation, "(")) {
            int depth = 0;
            for (std::size_t j = i + 1; j < tokens.size(); ++j) {
                if (is(j, SourceToken::punctuation, "("))
                    ++depth;
                else if (is(j, SourceToken::punctuation, ")") && --depth == 0)
                    break;
                else if (tokens[j].kind == SourceToken::text)
                    texts.push_back(tokens[j].value);
            }
        } else if (is(i, SourceToken::name, "FilePathMessages")) {
            for (std::size_t j = i + 1; j < tokens.size() && !is(j, SourceToken::punctuation, "}");
                 ++j)
                if (tokens[j].kind == SourceToken::text)
                    texts.push_back(tokens[j].value);
        } else if ((is(i, SourceToken::name, "return") || assignment(i)) &&
                   is(i + 1, SourceToken::text)) {
            texts.push_back(tokens[i + 1].value);
        }
    }
    return texts;
}

// Runs of blanks and line ends as one blank, as a text wraps on a page.
std::string collapsedBlanks(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

TEST(ReadmeExamplesTest, StartUpErrorsPageListsEveryConfigurationMessage) {
    const auto page = std::find_if(pages().begin(), pages().end(), [](const Page& p) {
        return p.name == "docs/start-up-errors.md";
    });
    ASSERT_NE(page, pages().end());
    const std::string listed = collapsedBlanks(page->text);
    const std::regex twoWords(R"([A-Za-z][^ ]* +[^ ]*[A-Za-z])");
    int checked = 0;
    for (const std::string_view file : kConfigurationSources) {
        SCOPED_TRACE(file);
        std::ifstream stream(std::filesystem::path(KORVANE_SOURCE_DIR) / file, std::ios::binary);
        ASSERT_TRUE(stream) << "no such source";
        const std::string source{std::istreambuf_iterator<char>(stream),
                                 std::istreambuf_iterator<char>()};
        for (const std::string& text : raisedTexts(source)) {
            // A help text of many lines is no message; single words and the punctuation between
            // a message's parts show nothing.
            if (text.find('\n') != std::string::npos || !std::regex_search(text, twoWords) ||
                kNotAtStartUp.contains(text))
                continue;
            ++checked;
            EXPECT_TRUE(listed.find(collapsedBlanks(text)) != std::string::npos)
                << "not on the page: " << text;
        }
    }
    EXPECT_GT(checked, 0);
}

// JSON text as picojson writes it, with "\/" back to "/", as the pages write paths.
std::string unescapedSlashes(const std::string& json) {
    return std::regex_replace(json, std::regex(R"(\\/)"), "/");
}

// The whole model of the plant page: the copy in docs/examples/ is the page's, and served as it
// stands (its key set fetched from a test identity provider at the address, its files made for
// real), it answers a request of each kind as the page says and records them in its logs.
TEST(ReadmeExamplesTest, ThePlantModelAnswersEachKindOfRequest) {
    const std::filesystem::path root = KORVANE_SOURCE_DIR;
    std::ifstream stream(root / "docs" / "examples" / "plant.json", std::ios::binary);
    const picojson::value copy =
        parsed({std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()});
    const std::vector<Block> blocks = fencedBlocks("json");
    const auto onPage = std::find_if(blocks.begin(), blocks.end(), [](const Block& block) {
        return block.page == "docs/plant-model.md";
    });
    ASSERT_NE(onPage, blocks.end());
    EXPECT_EQ(parsed(onPage->text), copy);

    // The identity provider publishes the public half of a key made here.
    const ExampleFiles files;
    const std::filesystem::path signingKey = files.path("plant-key.pem");
    ChildProcess generate("korvane-token",
                          {"--generate", "--alg", "ES256", "--key", signingKey.string()});
    ASSERT_EQ(generate.waitForExit(kStartTimeout), 0) << generate.standardError();
    const std::filesystem::path publicKey =
        files.write("plant-public.pem", generate.standardOutput());
    ChildProcess jwk("korvane-token",
                     {"--jwk", publicKey.string(), "--alg", "ES256", "--kid", "plant-1"});
    ASSERT_EQ(jwk.waitForExit(kStartTimeout), 0) << jwk.standardError();
    const TestCertificate providerCertificate;
    IdentityProvider provider(providerCertificate);
    provider.answer("/keys", {.body = R"({"keys": [)" + jwk.standardOutput() + "]}"});

    // The Server's members as they stand, but for what the harness sets itself (its port, its
    // certificate, the issuer and audience of its tokens) and the provider's address.
    const picojson::object& server =
        copy.get("microservices").get<picojson::object>().begin()->second.get<picojson::object>();
    picojson::object serverMembers = server;
    for (const char* name : {"provider", "class", "description", "portNumber", "serverCertificate",
                             "authentication", "endpoints"})
        serverMembers.erase(name);
    picojson::object jwt = server.at("authentication").get("@JWT").get<picojson::object>();
    for (const char* name : {"issuer", "audience", "verification"})
        jwt.erase(name);
    Harness harness({.elements = members(copy.get("elements").get<picojson::object>()),
                     .endpoints = members(server.at("endpoints").get<picojson::object>()),
                     .serverMembers = files.substituted(unescapedSlashes(members(serverMembers))),
                     .authentication = members(jwt),
                     .verification = R"("@JWKS": {"jwksUri": ")" + provider.url("/keys") +
                                     R"(", "trustedCertificates": "$DIR/login-ca.pem"})",
                     .files = {{"login-ca.pem", providerCertificate.certificatePem()}}});

    const auto tokenOf = [&](const std::string& roles) {
        std::vector<std::string> arguments = {"--alg",      "ES256",
                                              "--key",      signingKey.string(),
                                              "--kid",      "plant-1",
                                              "--issuer",   std::string(Harness::kIssuer),
                                              "--audience", std::string(Harness::kAudience)};
        if (!roles.empty())
            arguments.insert(arguments.end(), {"--json-claim", "roles=" + roles});
        ChildProcess token("korvane-token", arguments);
        if (token.waitForExit(kStartTimeout) != 0)
            throw std::runtime_error("no token: " + token.standardError());
        std::string text = token.standardOutput();
        text.erase(text.find_last_not_of("\r\n") + 1);
        return text;
    };
    const std::map<std::string, std::string> tokens = {{"operator", tokenOf(R"(["operator"])")},
                                                       {"engineer", tokenOf(R"(["engineer"])")},
                                                       {"monitoring", tokenOf(R"(["monitoring"])")},
                                                       {"visitor", tokenOf(R"(["visitor"])")},
                                                       {"none", ""}};
    const auto request = [&](const std::string& who, const std::string& method,
                             const std::string& target, const std::string& body = {}) {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
        if (!tokens.at(who).empty())
            text += "Authorization: Bearer " + tokens.at(who) + "\r\n";
        if (!body.empty())
            text +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        return text + "\r\n" + body;
    };

    // The key set is fetched once the Server runs: the health page tells when it has arrived.
    ASSERT_TRUE(harness.becomes(request("none", "GET", "/.health"), "HTTP/1.1 200 OK\r\n"));
    struct Case {
        std::string who;
        std::string method;
        std::string target;
        std::string body;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"operator", "GET", "/plant/line1/speed", "", "200"},
        {"operator", "HEAD", "/plant/line1/speed", "", "200"},
        {"operator", "GET", "/plant/line1/.batch-read?_=speed+count", "", "200"},
        {"operator", "POST", "/plant/line1/.batch-read", R"(["speed", "mode"])", "200"},
        {"operator", "POST", "/plant/line1/mode", R"({"value": "manual"})", "403"},
        {"engineer", "POST", "/plant/line1/mode", R"({"value": "manual"})", "204"},
        {"engineer", "POST", "/plant/safety/valve", R"({"value": true})", "403"},
        {"engineer", "POST", "/plant/line1/count", R"({"value": 0})", "405"},
        {"operator", "GET", "/.openapi", "", "200"},
        {"monitoring", "GET", "/.openapi", "", "403"},
        {"monitoring", "GET", "/.ops/metrics", "", "200"},
        {"monitoring", "GET", "/plant/line1/speed", "", "403"},
        {"operator", "GET", "/.ops/metrics", "", "403"},
        {"visitor", "GET", "/plant/line1/speed", "", "403"},
        {"none", "GET", "/plant/line1/speed", "", "401"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who + " " + c.method + " " + c.target);
        const std::string reply = harness.exchange(request(c.who, c.method, c.target, c.body));
        EXPECT_EQ(Harness::statusLine(reply).substr(9, 3), c.status)
            << reply << "\nThe Server's log:\n"
            << harness.process().standardOutput();
    }
    EXPECT_NE(harness.exchange(request("operator", "GET", "/plant/line1/speed"))
                  .find(R"({"value":1.25,"quality":"good","unit":"m/s"})"),
              std::string::npos);
    ASSERT_EQ(harness.stop(), 0);

    // Stopped, the Server has written every line: the write and the refusals in the audit
    // trail, each answer with its reason in the access log.
    const auto text = [&](const std::string& name) {
        std::ifstream file(files.path(name), std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    };
    const std::string audit = text("plant-web-audit.log");
    EXPECT_NE(audit.find(R"("event":"write")"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("value":"manual")"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("event":"refusals")"), std::string::npos) << audit;
    const std::string access = text("plant-web-access.log");
    for (const std::string_view reason : {"access_rule", "claims", "no_token"})
        EXPECT_NE(access.find(R"("refusal":")" + std::string(reason) + "\""), std::string::npos)
            << reason << " in\n"
            << access;
}

// The texts in backticks of a table cell.
std::vector<std::string> backticked(const std::string& cell) {
    std::vector<std::string> items;
    const std::regex item("`([^`]*)`");
    for (std::sregex_iterator it(cell.begin(), cell.end(), item), end; it != end; ++it)
        items.push_back((*it)[1].str());
    return items;
}

// Every example of the write conversion table, written to an element of its type: the written
// ones are answered 204, the refused ones 422.
TEST(ReadmeExamplesTest, WriteConversionTableHoldsForEveryType) {
    const auto page = std::find_if(pages().begin(), pages().end(),
                                   [](const Page& p) { return p.name == "docs/requests.md"; });
    ASSERT_NE(page, pages().end());
    const std::size_t section = page->text.find("\n## What a written value becomes\n");
    ASSERT_NE(section, std::string::npos);
    struct Row {
        std::vector<std::string> types;
        std::vector<std::string> written;
        std::vector<std::string> refused;
    };
    std::vector<Row> rows;
    std::istringstream lines(page->text.substr(section));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("| `"))
            continue;
        std::vector<std::string> cells;
        std::istringstream split(line.substr(1));
        for (std::string cell; std::getline(split, cell, '|');)
            cells.push_back(cell);
        ASSERT_EQ(cells.size(), 4u) << line;
        rows.push_back({backticked(cells[0]), backticked(cells[2]), backticked(cells[3])});
    }
    ASSERT_FALSE(rows.empty());

    std::string elements;
    std::string endpoints;
    for (const Row& row : rows) {
        for (const std::string& type : row.types) {
            elements += std::string(elements.empty() ? "" : ", ") + "\"" + type +
                        "\": {\"type\": \"" + type + "\"}";
            endpoints += std::string(endpoints.empty() ? "" : ", ") + "\"/w/" + type + "\": \"" +
                         type + "\"";
        }
    }
    const Harness harness({.elements = elements, .endpoints = endpoints});
    std::set<std::string> types;
    for (const Row& row : rows) {
        for (const std::string& type : row.types) {
            types.insert(type);
            for (const auto& [values, status] :
                 {std::pair{row.written, "204"}, std::pair{row.refused, "422"}}) {
                for (const std::string& value : values) {
                    SCOPED_TRACE(type + " takes " + value);
                    EXPECT_NO_THROW(parsed(value));
                    const std::string reply = harness.exchange(
                        harness.request("POST", "/w/" + type, "{\"value\": " + value + "}"));
                    EXPECT_EQ(Harness::statusLine(reply).substr(9, 3), status) << reply;
                }
            }
        }
    }
    // Every type of the configuration page has its row.
    EXPECT_EQ(types.size(), 14u);
}

#ifndef _WIN32
// A folder laid out like the checkout, removed again: build/bin is the build's own, or in a
// cross build a folder of its programs that run the build's under the emulator, as ctest runs
// the tests.
class Checkout {
public:
    Checkout() {
        const std::filesystem::path bin = root() / "build" / "bin";
        std::filesystem::create_directories(root() / "build" / "demo");
        if (std::string_view(KORVANE_EMULATOR).empty()) {
            std::filesystem::create_directory_symlink(KORVANE_BIN_DIR, bin);
            return;
        }
        std::filesystem::create_directory(bin);
        for (const std::string program : {"korvane-host", "korvane-token", "korvane-audit"}) {
            std::filesystem::permissions(
                write("build/bin/" + program, "#!/bin/sh\nexec " KORVANE_EMULATOR " '" +
                                                  std::string(KORVANE_BIN_DIR) + "/" + program +
                                                  "' \"$@\"\n"),
                std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
        }
    }

    std::filesystem::path root() const { return folder_.path().parent_path() / "checkout"; }
    const TestCertificate& certificate() const { return folder_; }

    // Writes a file below the root.
    std::filesystem::path write(const std::string& name, const std::string& contents) const {
        std::ofstream(root() / name, std::ios::binary) << contents;
        return root() / name;
    }

private:
    TestCertificate folder_;
};

// What bash printed for the shell examples of a page, and what the lines say they print: the
// status written beside each curl line, and the text after "# prints: " of any other line, where
// an N stands for a number.
struct ShellRun {
    std::string expected;
    std::string printed;

    bool printedAsExpected() const {
        std::string pattern;
        for (const char c : expected) {
            if (c == 'N')
                pattern += "[0-9]+";
            else if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
                pattern += std::string("\\") + c;
            else
                pattern += c;
        }
        return std::regex_match(printed, std::regex(pattern));
    }
};

// Runs every shell block of the page as one bash script at the root of the checkout, with the
// port in place of 8443: each curl line prints the status it got, one a line. Ends after two
// minutes at the most, and with it every program the script started in the background.
ShellRun runShellExamples(std::string_view page, const Checkout& checkout, int port) {
    ShellRun run;
    const std::regex prints(R"( +# prints: (.+)$)");
    std::string script = "set -euo pipefail\n"
                         "trap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n"
                         "trap 'exit 1' TERM\n"
                         "curl() { command curl --silent --show-error --output /dev/null "
                         "--write-out '%{http_code}\\n' \"$@\"; }\n";
    for (const Block& block : fencedBlocks("sh")) {
        if (block.page != page)
            continue;
        std::istringstream lines(block.text);
        for (std::string line; std::getline(lines, line);) {
            std::smatch status;
            if (line.starts_with("curl ") &&
                std::regex_search(line, status, std::regex(R"( +# (\d{3})$)")))
                run.expected += status[1].str() + "\n";
            else if (std::regex_search(line, status, prints))
                run.expected += status[1].str() + "\n";
            script += std::regex_replace(line, std::regex("8443"), std::to_string(port)) + "\n";
        }
    }
    const std::filesystem::path file = checkout.write("examples.sh", script);
    const std::string command =
        "cd '" + checkout.root().string() + "' && timeout 120 bash '" + file.string() + "' 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            run.printed.append(buffer, n);
        if (const int status = pclose(pipe); status != 0)
            run.printed += "(exit status " + std::to_string(status) + ")\n";
    }
    return run;
}

// As after scripts/demo: the demo's files under build/demo/ and korvane-host serving its model.
TEST(ReadmeExamplesTest, ShellExamplesRunAgainstTheDemo) {
    const Checkout checkout;
    const std::filesystem::path demo = checkout.root() / "build" / "demo";
    const TestCertificate& certificate = checkout.certificate();
    checkout.write("build/demo/ca.pem", certificate.certificatePem());
    checkout.write("build/demo/server.pem",
                   certificate.certificatePem() + certificate.privateKeyPem());
    ChildProcess generate("korvane-token", {"--generate", "--alg", "ES256", "--key",
                                            (demo / "token-key.pem").string()});
    ASSERT_EQ(generate.waitForExit(kStartTimeout), 0) << generate.standardError();
    checkout.write("build/demo/token-public.pem", generate.standardOutput());

    const int port = freeLoopbackPort();
    std::ifstream stream(std::filesystem::path(KORVANE_SOURCE_DIR) / "demo" / "model.json.in");
    std::string model{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    const auto quoted = [](const std::filesystem::path& file) {
        return picojson::value(file.string()).serialize();
    };
    model = std::regex_replace(model, std::regex("@PORT@"), std::to_string(port));
    model = std::regex_replace(model, std::regex("@CERTIFICATE@"), quoted(demo / "server.pem"));
    model = std::regex_replace(model, std::regex("@TOKEN_KEY@"), quoted(demo / "token-public.pem"));
    ChildProcess host("korvane-host", {checkout.write("build/demo/model.json", model).string()});
    checkout.write("build/demo/port", std::to_string(port) + "\n");
    ASSERT_TRUE(host.waitForError("korvane-host: ready\n", kStartTimeout)) << host.standardError();

    for (const std::string_view page : {"README.md", "docs/requests.md"}) {
        SCOPED_TRACE(page);
        const ShellRun run = runShellExamples(page, checkout, port);
        EXPECT_NE(run.expected, "");
        EXPECT_TRUE(run.printedAsExpected()) << run.printed << "expected:\n" << run.expected;
    }
}

// From an empty folder with only the build, as a newcomer would go.
TEST(ReadmeExamplesTest, ShellExamplesSetUpTheFirstServer) {
    const Checkout checkout;
    const ShellRun run = runShellExamples(kFirstServerPage, checkout, freeLoopbackPort());
    EXPECT_NE(run.expected, "");
    EXPECT_TRUE(run.printedAsExpected())
        << run.printed << "expected:\n"
        << run.expected << "first-server/host.log:\n"
        << [&] {
               std::ifstream log(checkout.root() / "first-server" / "host.log");
               return std::string{std::istreambuf_iterator<char>(log),
                                  std::istreambuf_iterator<char>()};
           }();
}
#endif

} // namespace
} // namespace korvane::test
