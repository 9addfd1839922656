// The examples of README.md and of the pages in docs/, run for real: every JSON block parses, every
// configuration example is accepted by korvane-host, and every curl request gets the status
// written beside it. The shell examples of the README, of the requests page and of the first
// Server's page are run by bash as they stand, in a folder laid out like the checkout. The links
// between those pages lead to a page and a heading that exist.
#include "Harness.hpp"
#include "support/ChildProcess.hpp"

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
// The page whose shell examples set up and start a Server of their own.
constexpr std::string_view kFirstServerPage = "docs/first-server.md";

// One page of the documentation, named by its path from the source folder.
struct Page {
    std::string name;
    std::string text;
};

// README.md, then the pages of docs/ in the order of their names.
const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        const std::filesystem::path root = KORVANE_SOURCE_DIR;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(root / "docs"))
            if (entry.path().extension() == ".md")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        files.insert(files.begin(), root / "README.md");
        std::vector<Page> read;
        for (const std::filesystem::path& file : files) {
            std::ifstream stream(file, std::ios::binary);
            std::ostringstream text;
            text << stream.rdbuf();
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
    const std::regex fence("(^|\\n) *```" + std::string(language) + "\\n([\\s\\S]*?)\\n *```");
    std::vector<Block> blocks;
    for (const Page& page : pages())
        for (std::sregex_iterator it(page.text.begin(), page.text.end(), fence), end; it != end;
             ++it)
            blocks.push_back({page.name, (*it)[2].str()});
    return blocks;
}

picojson::value parsed(const std::string& text) {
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
    return std::string(data, static_cast<std::size_t>(size));
}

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
    unsigned char* der = nullptr;
    const int length = x509 ? i2d_X509(x509.get(), &der) : -1;
    if (length <= 0)
        throw std::runtime_error("cannot encode the certificate");
    std::string base64(4 * ((static_cast<std::size_t>(length) + 2) / 3) + 1, '\0');
    base64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, length)));
    OPENSSL_free(der);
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

private:
    TestCertificate certificate_;
    TestCertificate keySetCertificate_;
    std::map<std::string, std::filesystem::path> files_;
};

// The first complete model of the pages, the one the request examples run against.
picojson::object exampleModel() {
    for (const Block& block : fencedBlocks("json")) {
        const picojson::value value = parsed(block.text);
        if (value.is<picojson::object>() && value.contains("microservices"))
            return value.get<picojson::object>();
    }
    throw std::runtime_error("no page has a complete model");
}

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
    const picojson::value value = parsed(block);
    if (!value.is<picojson::object>())
        return std::nullopt;
    const picojson::object& object = value.get<picojson::object>();
    const std::string elements = members(exampleModel().at("elements").get<picojson::object>());
    const std::string server = R"("provider": "WebService", "class": "Server", "portNumber": )" +
                               std::to_string(port) +
                               R"(, "serverCertificate": "/etc/korvane/server.pem", )";
    const auto wrapped = [&](const std::string& authentication) {
        return R"({"elements": {)" + elements + R"(}, "microservices": {"web": {)" + server +
               R"("authentication": )" + authentication + "}}}";
    };
    if (object.contains("microservices"))
        return std::regex_replace(block, std::regex(R"("portNumber": 8443)"),
                                  R"("portNumber": )" + std::to_string(port));
    if (object.contains("provider")) {
        return R"({"elements": {)" + elements + R"(}, "microservices": {"web": )" +
               std::regex_replace(block, std::regex(R"("portNumber": 8443)"),
                                  R"("portNumber": )" + std::to_string(port)) +
               "}}";
    }
    if (object.size() != 1 || !object.begin()->first.starts_with("@"))
        return std::nullopt;
    if (object.contains("@JWT"))
        return wrapped(block);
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
        return std::regex_replace(page.text, anyFence(), "$1");
    };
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
        const std::regex link(R"(\]\(([^)#\s]*)(#([^)\s]*))?\))");
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            const std::string target = (*it)[1].str();
            if (target.find("://") != std::string::npos)
                continue;
            SCOPED_TRACE(page.name + ": " + it->str());
            ++links;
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
        const std::filesystem::path file = files.write(
            "model-" + std::to_string(runs.size()) + ".json", files.substituted(*model));
        runs.push_back({block, std::make_unique<ChildProcess>(
                                   "korvane-host", std::vector<std::string>{file.string()})});
    }
    EXPECT_FALSE(runs.empty());
    for (Run& run : runs) {
        SCOPED_TRACE(run.example.page + ":\n" + run.example.text);
        EXPECT_TRUE(run.host->waitForError("korvane-host: ready\n", kStartTimeout))
            << run.host->standardError();
    }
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
    std::optional<std::string> word;
    char quote = 0;
    for (const char c : line) {
        if (quote != 0 && c == quote) {
            quote = 0;
        } else if (quote != 0) {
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
    if (server.contains("extraReadAttributes"))
        extra.emplace("extraReadAttributes", server.at("extraReadAttributes"));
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
// cross build a folder of korvane-host and korvane-token that run the build's programs under the
// emulator, as ctest runs the tests.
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
        for (const std::string program : {"korvane-host", "korvane-token"}) {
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

// What bash printed for the shell examples of a page, and the statuses written beside them.
struct ShellRun {
    std::string expected;
    std::string printed;
};

// Runs every shell block of the page as one bash script at the root of the checkout, with the
// port in place of 8443: each curl line prints the status it got, one a line. Ends after two
// minutes at the most, and with it every program the script started in the background.
ShellRun runShellExamples(std::string_view page, const Checkout& checkout, int port) {
    ShellRun run;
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
    ASSERT_TRUE(host.waitForError("korvane-host: ready\n", kStartTimeout)) << host.standardError();

    for (const std::string_view page : {"README.md", "docs/requests.md"}) {
        SCOPED_TRACE(page);
        const ShellRun run = runShellExamples(page, checkout, port);
        EXPECT_NE(run.expected, "");
        EXPECT_EQ(run.printed, run.expected);
    }
}

// From an empty folder with only the build, as a newcomer would go.
TEST(ReadmeExamplesTest, ShellExamplesSetUpTheFirstServer) {
    const Checkout checkout;
    const ShellRun run = runShellExamples(kFirstServerPage, checkout, freeLoopbackPort());
    EXPECT_NE(run.expected, "");
    EXPECT_EQ(run.printed, run.expected)
        << "first-server/host.log:\n"
        << [&] {
               std::ifstream log(checkout.root() / "first-server" / "host.log");
               return std::string{std::istreambuf_iterator<char>(log),
                                  std::istreambuf_iterator<char>()};
           }();
}
#endif

} // namespace
} // namespace korvane::test
