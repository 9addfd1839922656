// Faults at start-up: korvane-host ends with a clear message on standard error and exit status
// 1, having given the port back (it can be bound again at once) and with no thread left (the
// process has ended by itself).

#include "support/ChildProcess.hpp"

#include "support/TcpConnection.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TestCertificate.hpp"
#include "support/UnreadableFile.hpp"

#include <gtest/gtest.h>
#include <picojson.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

// How long a failing start may take; generous for sanitizer builds.
constexpr std::chrono::seconds kExitTimeout{60};

// Goes through picojson so that quotes and backslashes are escaped: the path C:\x comes out as
// "C:\\x", with its surrounding quotes. Text put straight between quotes would break the model on
// Windows paths.
std::string jsonString(std::string_view text) {
    return picojson::value(std::string(text)).serialize();
}

// Base64 of the DER form inside one PEM block: the lines between its opening and closing lines.
std::string pemBody(const std::string& pem) {
    // For "-----BEGIN CERTIFICATE-----\nAB\nCD\n-----END...", the first line feed is at 27, so
    // reading starts at 28 and gives "ABCD". The lines are joined without their line ends, since
    // an "x5c" entry is one unbroken Base64 string. A closing line must follow the body, as it is
    // what ends the loop; a second block after it, such as a private key, is left out.
    std::string body;
    std::size_t line = pem.find('\n') + 1;
    while (line < pem.size() && pem.compare(line, 5, "-----") != 0) {
        const std::size_t end = pem.find('\n', line);
        body.append(pem, line, end - line);
        line = end + 1;
    }
    return body;
}

// The files of one start: a server certificate, an ES256 key file and a JWKS with the same key,
// all in the certificate's folder, and a file that the host can open but not read.
struct Files {
    // The initialisers read the certificate member, which works because it is declared, and so
    // constructed, before the two paths. Keep that order when adding members.
    explicit Files()
        : keyFile(certificate.writeFile("key.pem", certificate.certificatePem())),
          jwksFile(certificate.writeFile("keys.jwks",
                                         R"({"keys": [{"kid": "k1", "alg": "ES256", "x5c": [")" +
                                             pemBody(certificate.certificatePem()) + R"("]}]})")) {}

    std::filesystem::path folder() const { return certificate.path().parent_path(); }

    TestCertificate certificate;
    std::filesystem::path keyFile;
    std::filesystem::path jwksFile;
    UnreadableFile unreadable;
    // Picked once for each start, so that the model, the check that the port was given back and,
    // in one test, the holder of the port all mean the same one.
    int port = freeLoopbackPort();
};

// What one case puts into the model and what it expects of the failed start.
struct Scenario {
    std::string certificate;              // the "serverCertificate" path
    std::string verification;             // the member of "verification"
    std::string endpoints = {};           // members of "endpoints"
    std::string moreMicroservices = {};   // further members of "microservices", after "web"
    std::vector<std::string> errors = {}; // texts standard error must hold
    std::string output = {};              // a text standard output must hold, if any
};

// Gives a bare member without braces around it; server() puts it inside "verification".
std::string keyFileMethod(std::string_view path) {
    return R"("@ES256": {"keyFile": )" + jsonString(path) + "}";
}

std::string jwksMethod(std::string_view path) {
    return R"("@JWKS": {"jwksFile": )" + jsonString(path) + "}";
}

// The member ends without a comma; the test adds the one that separates it from "web". A model
// that holds it needs the start-up fault plug-in loaded.
std::string remover(const std::filesystem::path& path) {
    return R"("remover": {"provider": "StartupFault", "class": "FileRemover", "remove": [)" +
           jsonString(utf8Text(path)) + "]}";
}

// Name and port are separate from the scenario so that one scenario can describe two servers on
// one port. Of the scenario it reads the certificate, the verification and the endpoints; the
// further microservices are left to the caller. Empty endpoints give "endpoints": {}, which is
// still valid JSON.
std::string server(const std::string& name, int port, const Scenario& scenario) {
    return jsonString(name) + R"(: {"provider": "WebService", "class": "Server", "portNumber": )" +
           std::to_string(port) + R"(, "serverCertificate": )" + jsonString(scenario.certificate) +
           R"(, "authentication": {"@JWT": {"issuer": "i", "audience": "a", "verification": {)" +
           scenario.verification + R"(}}}, "endpoints": {)" + scenario.endpoints + "}}";
}

// The scenario comes from a function because its paths do not exist yet when the table is built:
// each test makes its own Files first and then asks for the scenario. The name becomes part of the
// test's name, where GoogleTest takes letters, digits and underscores.
struct Case {
    const char* name;
    std::function<Scenario(const Files&)> make;

    // GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, a
    // failure would show the bytes of the struct.
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

// The start fails before the Server listens, so civetweb's own message is not always there.
const std::string kNoStart = "microservice \"web\": Could not initialize the Web Service Server";

const Case kCases[] = {
    {"KeyFileRemovedBeforePreparation",
     [](const Files& files) {
         return Scenario{.certificate = utf8Text(files.certificate.path()),
                         .verification = keyFileMethod(utf8Text(files.keyFile)),
                         .moreMicroservices = remover(files.keyFile),
                         .errors = {"microservice \"web\": cannot open file \"" +
                                    utf8Text(files.keyFile) + "\": No such file or directory"}};
     }},
    {"JwksFileRemovedBeforePreparation",
     [](const Files& files) {
         // The JWKS reader wraps the error of opening the file in its own, so the path is expected
         // twice in one message.
         return Scenario{.certificate = utf8Text(files.certificate.path()),
                         .verification = jwksMethod(utf8Text(files.jwksFile)),
                         .moreMicroservices = remover(files.jwksFile),
                         .errors = {"microservice \"web\": error parsing JWKS file \"" +
                                    utf8Text(files.jwksFile) + "\": cannot open file \"" +
                                    utf8Text(files.jwksFile) + "\": No such file or directory"}};
     }},
    {"CertificateRemovedBeforePreparation",
     [](const Files& files) {
         // The verification key is a separate file, so removing the certificate leaves the
         // certificate as the one thing wrong. Standard error carries just the general message
         // here; the path is looked for on standard output.
         return Scenario{.certificate = utf8Text(files.certificate.path()),
                         .verification = keyFileMethod(utf8Text(files.keyFile)),
                         .moreMicroservices = remover(files.certificate.path()),
                         .errors = {kNoStart},
                         .output = utf8Text(files.certificate.path())};
     }},
    {"UnreadableKeyFile",
     [](const Files& files) {
         // The expected text is "cannot read", not "cannot open": this file opens and fails at the
         // first read. The reason is asked of the helper instead of being written out here.
         return Scenario{.certificate = utf8Text(files.certificate.path()),
                         .verification = keyFileMethod(files.unreadable.pathText()),
                         .errors = {"microservice \"web\": cannot read file \"" +
                                    files.unreadable.pathText() +
                                    "\": " + files.unreadable.readError()}};
     }},
    {"UnreadableJwksFile",
     [](const Files& files) {
         return Scenario{.certificate = utf8Text(files.certificate.path()),
                         .verification = jwksMethod(files.unreadable.pathText()),
                         .errors = {"microservice \"web\": error parsing JWKS file \"" +
                                    files.unreadable.pathText() + "\": cannot read file \"" +
                                    files.unreadable.pathText() +
                                    "\": " + files.unreadable.readError()}};
     }},
    {"UnreadableCertificate",
     [](const Files& files) {
         return Scenario{.certificate = files.unreadable.pathText(),
                         .verification = keyFileMethod(utf8Text(files.keyFile)),
                         .errors = {kNoStart},
                         .output = files.unreadable.pathText()};
     }},
    {"CertificateWithAnotherKey",
     [](const Files& files) {
         // Lends its private key as text and is not needed once the scenario is made. The
         // mismatched file goes into the folder of files.certificate, which lives until the test
         // ends.
         const TestCertificate other;
         const std::filesystem::path mismatched = files.certificate.writeFile(
             "mismatched.pem", files.certificate.certificatePem() + other.privateKeyPem());
         return Scenario{.certificate = utf8Text(mismatched),
                         .verification = keyFileMethod(utf8Text(files.keyFile)),
                         .errors = {kNoStart},
                         .output = "key values mismatch"};
     }},
    {"CertificateWithoutItsKey",
     [](const Files& files) {
         const std::filesystem::path certificateOnly = files.certificate.writeFile(
             "certificate-only.pem", files.certificate.certificatePem());
         return Scenario{.certificate = utf8Text(certificateOnly),
                         .verification = keyFileMethod(utf8Text(files.keyFile)),
                         .errors = {kNoStart},
                         .output = "\": it holds no private key"};
     }},
    {"PortUsedByAnotherServerOfTheModel",
     [](const Files& files) {
         // Made in two steps, because server() needs the certificate and the verification of the
         // finished scenario to describe the second server.
         Scenario scenario{.certificate = utf8Text(files.certificate.path()),
                           .verification = keyFileMethod(utf8Text(files.keyFile))};
         scenario.moreMicroservices = server("second", files.port, scenario);
         // The error names "second", so "web" must have taken the port by then. The port check
         // after the exit therefore also shows that a Server already started gives its port back
         // when a later one fails.
         scenario.errors = {"microservice \"second\": Could not initialize the Web Service Server"};
         return scenario;
     }},
    {"ElementReferenceThatNamesNothing",
     [](const Files& files) {
         // The test's model defines the single element "t", so this reference cannot be resolved.
         return Scenario{.certificate = utf8Text(files.certificate.path()),
                         .verification = keyFileMethod(utf8Text(files.keyFile)),
                         .endpoints = R"("/plant/t": "no.such.element")",
                         .errors = {"unknown primary key \"no.such.element\""}};
     }},
};

class StartupFault : public ::testing::TestWithParam<Case> {};

TEST_P(StartupFault, EndsWithAMessageAndStatusOneAndLeavesNothingBehind) {
    // Stays alive for the whole test, as the host reads the model, keys and certificate from its
    // folder.
    const Files files;
    const Scenario scenario = GetParam().make(files);
    const std::filesystem::path model = files.folder() / "model.json";
    // The stream is a temporary, so the model is flushed and closed at the end of this statement,
    // before the host is started. The comma is written only when another member follows, as JSON
    // allows none at the end.
    std::ofstream(model) << "{\"elements\": {\"t\": {\"type\": \"double\"}},\n\"microservices\": {"
                         << server("web", files.port, scenario)
                         << (scenario.moreMicroservices.empty() ? "" : ",\n")
                         << scenario.moreMicroservices << "}}\n";

    // Both plug-ins are loaded for every case, also for those whose model has no "remover".
    ChildProcess host(
        "korvane-host",
        {"--plugin", std::string(KORVANE_BIN_DIR) + "/libkorvane-webservice" KORVANE_LIBRARY_SUFFIX,
         "--plugin",
         std::string(KORVANE_BIN_DIR) + "/libkorvane-startup-fault-plugin" KORVANE_LIBRARY_SUFFIX,
         utf8Text(model)});
    const std::optional<int> status = host.waitForExit(kExitTimeout);
    // Has to stop the test here: an empty status means the time ran out, and the next line
    // dereferences it.
    ASSERT_TRUE(status) << "still running; standard error:\n" << host.standardError();
    EXPECT_EQ(*status, 1) << host.standardError() << host.standardOutput();
    EXPECT_TRUE(portIsFree(files.port));
    // Returns once the output pipes are closed, so everything written is collected.
    EXPECT_FALSE(host.waitForError("korvane-host: ready", kExitTimeout));
    // Read after the wait above, which is what makes the text complete.
    const std::string errors = host.standardError();
    for (const std::string& text : scenario.errors)
        EXPECT_NE(errors.find(text), std::string::npos) << "missing: " << text << "\nin:\n"
                                                        << errors;
    // A case without an expected output passes here, since an empty string is found at position 0
    // of any text.
    EXPECT_NE(host.standardOutput().find(scenario.output), std::string::npos)
        << host.standardOutput();
}

TEST(StartupFaultPort, PortHeldByAnotherProgram) {
    const Files files;
    const std::filesystem::path model = files.folder() / "model.json";
    const Scenario scenario{.certificate = utf8Text(files.certificate.path()),
                            .verification = keyFileMethod(utf8Text(files.keyFile))};
    // The scenario has no endpoints, so the model gets by without elements.
    std::ofstream(model) << "{\"elements\": {}, \"microservices\": {"
                         << server("web", files.port, scenario) << "}}\n";
    {
        // Takes the port before the host starts and lets it go at the closing brace. The check
        // after the block depends on that: inside it, the port would still be held by this test.
        const PortHolder holder(files.port);
        // Started without --plugin, unlike the cases above. The error expected below is the
        // Server's own, so the host has to find the WebService provider by itself.
        ChildProcess host("korvane-host", {utf8Text(model)});
        const std::optional<int> status = host.waitForExit(kExitTimeout);
        ASSERT_TRUE(status) << "still running; standard error:\n" << host.standardError();
        EXPECT_EQ(*status, 1) << host.standardError() << host.standardOutput();
        EXPECT_FALSE(host.waitForError("korvane-host: ready", kExitTimeout));
        EXPECT_NE(host.standardError().find(kNoStart), std::string::npos) << host.standardError();
        // Standard error has the general message; the port number that tells a user what to change
        // is expected on standard output.
        EXPECT_NE(host.standardOutput().find(std::to_string(files.port)), std::string::npos)
            << host.standardOutput();
    }
    EXPECT_TRUE(portIsFree(files.port));
}

// Names each test after its case, for instance
// Cases/StartupFault.EndsWithAMessageAndStatusOneAndLeavesNothingBehind/UnreadableKeyFile, so that
// one case can be run with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, StartupFault, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvane::test
