// Server::loadConfig: every key, rule, message and place of the Server's configuration.

#include "ServerFixtures.hpp"

#include <korvane/model/generic_element.hpp>
#include <korvane/utils/io/memory_input_stream.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The tests use this file both as server certificate and as trusted certificates, and it loads
// without error in both places. What they need from it is its path, which must be absolute and
// name an existing file.
const std::string kCertificate = std::string(KORVANE_TEST_DATA) + "/hmac-secret.key";

// A complete configuration with the given members in front; the required ones follow, each on
// its own line, so a test can see at which line an error is placed.
std::string configuration(const std::string& members) {
    return "{\n" + members + (members.empty() ? "" : ",\n") + "\"portNumber\": 8443,\n" +
           "\"serverCertificate\": \"" + kCertificate + "\",\n" +
           "\"authentication\": " + validAuthentication() + "\n}";
}

class ConfigurationTest : public ::testing::Test {
protected:
    // Gives nullopt when the configuration was taken, otherwise the message and the line of the
    // error, which the tests compare as one value.
    std::optional<ConfigError> load(const std::string& json) {
        return loadConfig(*server, resolver, json);
    }

    // GoogleTest builds a new fixture for each test, but not for each round of a loop. Tests that
    // load several configurations therefore assign a new Server before each load, so that no value
    // of an earlier round can make a later check pass.
    std::shared_ptr<Server> server = std::make_shared<Server>();
    // Collects the references to elements that a load finds. They stay unset until a test calls
    // resolve(), which most tests do not need.
    korvane::config::Resolver resolver;
};

TEST_F(ConfigurationTest, CompleteConfigurationLoads) {
    ASSERT_EQ(load(configuration("\"description\": \"plant web\"")), std::nullopt);
    EXPECT_EQ(server->portNumber(), 8443);
    EXPECT_EQ(server->serverCertificate(), kCertificate);
    // From here on, mostly what a configuration has when the optional keys are absent: no
    // endpoints, "value" and "quality" in this order, and 120 seconds of keep-alive.
    EXPECT_NE(server->configuration().authenticationProvider, nullptr);
    EXPECT_TRUE(server->configuration().endpoints.empty());
    EXPECT_THAT(server->configuration().readAttributes, ElementsAre("value", "quality"));
    EXPECT_EQ(server->keepAliveTimeout(), std::chrono::seconds(120));
}

TEST_F(ConfigurationTest, PortNumbers) {
    const struct {
        std::string port;
        std::optional<std::string> error;
    } cases[] = {
        {"1", std::nullopt},
        {"65535", std::nullopt},
        {"0", "port number of web service server must not be 0"},
        // Only the leading digits count.
        {"443.9", std::nullopt},
        {"0.5", "port number of web service server must not be 0"},
    };
    for (const auto& [port, error] : cases) {
        SCOPED_TRACE(port);
        server = std::make_shared<Server>();
        const auto result = load(configuration("\"portNumber\": " + port));
        if (error) {
            // An ASSERT and not an EXPECT, because the next lines dereference the result.
            ASSERT_NE(result, std::nullopt);
            EXPECT_EQ(result->message, *error);
            EXPECT_EQ(result->line, 2u);
        } else {
            EXPECT_EQ(result, std::nullopt);
            // The later occurrence replaces the earlier one.
            EXPECT_EQ(server->portNumber(), 8443);
        }
    }
}

TEST_F(ConfigurationTest, PortNumbersOutOfRangeGetTheDecodersRangeError) {
    // 65536 is one more than the largest port, -1 lies below the range, and the last number
    // exceeds even 64 bits. Port 0 is different: it can be decoded, and is refused with the
    // Server's own message in the test above.
    for (const std::string port : {"65536", "-1", "99999999999999999999"}) {
        SCOPED_TRACE(port);
        const std::string json = "{\"portNumber\": " + port + "}";
        // The stream is given pointers into json, so that text must stay alive and unchanged for
        // as long as the document and the object are read.
        korvane::utils::io::MemoryInputStream<char> stream(json.data(), json.data() + json.size());
        korvane::utils::json::decoder::Document document(stream);
        auto object = document.readAsObject();
        Server fresh;
        // loadConfig is called directly because the type of the exception is checked here, which
        // the ConfigError from load() does not tell. The required keys missing from this text do
        // not matter, as the port fails before they are looked for.
        EXPECT_THROW(fresh.loadConfig(object, resolver, {}), std::out_of_range);
    }
}

TEST_F(ConfigurationTest, KeepAliveTimeouts) {
    const std::string refused =
        "\"keepAliveTimeout\" of web service server must be a whole number of seconds from 0 to "
        "3600";
    // A case without seconds is one that must be refused. The written form decides, not just the
    // value: 1.0 and 1e2 are whole numbers within the range and are still refused, unlike the port
    // number, where 443.9 is taken.
    const struct {
        std::string timeout;
        std::optional<std::chrono::seconds> seconds;
    } cases[] = {
        {"0", std::chrono::seconds(0)},
        {"1", std::chrono::seconds(1)},
        {"3600", std::chrono::seconds(3600)},
        {"3601", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"\"120\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& [timeout, seconds] : cases) {
        SCOPED_TRACE(timeout);
        server = std::make_shared<Server>();
        const auto result = load(configuration("\"keepAliveTimeout\": " + timeout));
        if (seconds) {
            EXPECT_EQ(result, std::nullopt);
            EXPECT_EQ(server->keepAliveTimeout(), *seconds);
        } else {
            // The parentheses around ConfigError are needed: braces do not protect a comma from
            // the preprocessor, which would otherwise split the macro's arguments there.
            EXPECT_EQ(result, (ConfigError{refused, 2}));
        }
    }
}

TEST_F(ConfigurationTest, RequestBudgets) {
    // Ends in a space, since each message goes on with "must". With the name of a part in front it
    // reads "burst" of "requestBudget" of web service server must be, and so on.
    const std::string member = "\"requestBudget\" of web service server ";
    const std::string perSecond =
        "\"perSecond\" of " + member + "must be a number above 0 and at most 1000000";
    const std::string burst = "\"burst\" of " + member + "must be a whole number from 1 to 1000000";
    // The two numbers follow different rules: "perSecond" may be a fraction such as 0.5 but not 0,
    // while "burst" must be whole and at least 1. Both stop at 1000000, and the cases try that
    // limit and the number after it. The order of the keys does not matter, "by" may be left out,
    // and a budget that lacks either number gets the same message.
    const struct {
        std::string budget;
        std::string error; // "" when it is taken
    } cases[] = {
        {R"({"perSecond": 0.5, "burst": 1})", ""},
        {R"({"perSecond": 1000000, "burst": 1000000, "by": "client"})", ""},
        {R"({"burst": 3, "perSecond": 2, "by": "subject"})", ""},
        {R"({"perSecond": 0, "burst": 1})", perSecond},
        {R"({"perSecond": -1, "burst": 1})", perSecond},
        {R"({"perSecond": 1000001, "burst": 1})", perSecond},
        {R"({"perSecond": "5", "burst": 1})", perSecond},
        {R"({"perSecond": 1, "burst": 0})", burst},
        {R"({"perSecond": 1, "burst": 1.5})", burst},
        {R"({"perSecond": 1, "burst": 1000001})", burst},
        {R"({"perSecond": 1, "burst": 2, "by": "address"})",
         "\"by\" of " + member + "must be \"subject\" or \"client\""},
        {R"({"perSecond": 1})", member + "must have \"perSecond\" and \"burst\""},
        {R"({"burst": 1})", member + "must have \"perSecond\" and \"burst\""},
        {R"(5)", member + "must be an object with \"perSecond\" and \"burst\""},
        {R"({"perSecond": 1, "burst": 1, "rate": 2})", "unknown parameter \"rate\""},
    };
    for (const auto& [budget, error] : cases) {
        SCOPED_TRACE(budget);
        server = std::make_shared<Server>();
        const auto result = load(configuration("\"requestBudget\": " + budget));
        if (error.empty())
            EXPECT_EQ(result, std::nullopt);
        else
            EXPECT_EQ(result, (ConfigError{error, 2}));
    }
}

TEST_F(ConfigurationTest, LiveValues) {
    using namespace std::chrono_literals;
    // Starts and ends in a space, as it is placed between the name of a setting and its unit or
    // range.
    const std::string member = " of \"liveValues\" of web service server must be a whole number ";
    const std::string interval =
        "\"samplingInterval\"" + member + "of milliseconds from 50 to 3600000";
    const std::string streams = "\"maxStreams\"" + member + "from 1 to 100000";
    const std::string heartbeat = "\"heartbeat\"" + member + "of seconds from 1 to 3600";
    // The largest duration, 604800 seconds, is seven days of 86400 seconds.
    const std::string duration = "\"maxDuration\"" + member + "of seconds from 1 to 604800";
    const struct {
        std::string value;
        std::string error; // "" when it is taken
        // Serves only the cases that are taken. The case "{}" names no settings, so it is compared
        // with the default values of LiveSettings; a changed default is thus not noticed here.
        // Refused cases ignore the field.
        LiveSettings settings{};
    } cases[] = {
        {"{}", ""},
        {R"({"samplingInterval": 50, "maxStreams": 1, "heartbeat": 1, "maxDuration": 1})", "",
         LiveSettings{
             .samplingInterval = 50ms, .maxStreams = 1, .heartbeat = 1s, .maxDuration = 1s}},
        {R"({"samplingInterval": 3600000, "maxStreams": 100000, "heartbeat": 3600,
             "maxDuration": 604800})",
         "",
         LiveSettings{.samplingInterval = 3600000ms,
                      .maxStreams = 100000,
                      .heartbeat = 3600s,
                      .maxDuration = 604800s}},
        {R"({"samplingInterval": 49})", interval},
        {R"({"samplingInterval": 500.5})", interval},
        {R"({"samplingInterval": 5e2})", interval},
        {R"({"samplingInterval": "500"})", interval},
        {R"({"maxStreams": 0})", streams},
        {R"({"maxStreams": -1})", streams},
        {R"({"maxStreams": 100001})", streams},
        {R"({"heartbeat": 0})", heartbeat},
        {R"({"heartbeat": 3601})", heartbeat},
        {R"({"maxDuration": 0})", duration},
        {R"({"maxDuration": 604801})", duration},
        {R"(true)", "\"liveValues\" of web service server must be an object"},
        {R"({"interval": 500})", "unknown parameter \"interval\""},
    };
    // Each limit is tried on both sides: 50 and 3600000 milliseconds are taken, 49 is not, and
    // neither are 100001 streams or 604801 seconds. 5e2 equals 500, which is within the range, but
    // is refused for the way it is written.
    for (const auto& [value, error, settings] : cases) {
        SCOPED_TRACE(value);
        server = std::make_shared<Server>();
        const auto result = load(configuration("\"liveValues\": " + value));
        if (!error.empty()) {
            EXPECT_EQ(result, (ConfigError{error, 2}));
            continue;
        }
        ASSERT_EQ(result, std::nullopt);
        // Checked with ASSERT, because the comparisons below dereference the settings.
        ASSERT_TRUE(server->liveSettings());
        EXPECT_EQ(server->liveSettings()->samplingInterval, settings.samplingInterval);
        EXPECT_EQ(server->liveSettings()->maxStreams, settings.maxStreams);
        EXPECT_EQ(server->liveSettings()->heartbeat, settings.heartbeat);
        EXPECT_EQ(server->liveSettings()->maxDuration, settings.maxDuration);
    }
    // Leaving the key out is not the same as an empty object: "{}" gives settings with default
    // values, no key gives no settings at all.
    server = std::make_shared<Server>();
    ASSERT_EQ(load(configuration("")), std::nullopt);
    EXPECT_FALSE(server->liveSettings());
}

TEST_F(ConfigurationTest, ClientCertificates) {
    const std::string file = "\"" + kCertificate + "\"";
    const std::string member = "\"clientCertificates\" of web service server";
    // Both members are required, even "required": false has to be written out. The path follows
    // the same rule as the server certificate's and must be absolute, so "ca.pem" is refused. An
    // extra key is reported as an "unknown member" of this object, not as the "unknown parameter"
    // of other places.
    const struct {
        std::string value;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"trustedCertificates": )" + file + R"(, "required": true})", std::nullopt},
        {R"({"required": false, "trustedCertificates": )" + file + "}", std::nullopt},
        {"true", member + R"( must be an object with "trustedCertificates" and "required")"},
        {R"({"required": true})", R"(missing "trustedCertificates" in )" + member},
        {R"({"trustedCertificates": )" + file + "}", R"(missing "required" in )" + member},
        {R"({"trustedCertificates": )" + file + R"(, "required": "yes"})",
         R"("required" of )" + member + " must be true or false"},
        {R"({"trustedCertificates": )" + file + R"(, "required": true, "crl": 1})",
         R"(unknown member "crl" in )" + member},
        {R"({"trustedCertificates": "ca.pem", "required": true})",
         "trusted certificates file path must be an absolute path"},
    };
    for (const auto& [value, error] : cases) {
        SCOPED_TRACE(value);
        server = std::make_shared<Server>();
        const auto result = load(configuration("\"clientCertificates\": " + value));
        if (error) {
            ASSERT_NE(result, std::nullopt);
            // Only the message is compared in this test; the line of the error is not.
            EXPECT_EQ(result->message, *error);
        } else {
            EXPECT_EQ(result, std::nullopt);
            ASSERT_TRUE(server->clientCertificates());
            EXPECT_EQ(server->clientCertificates()->trustedCertificates, kCertificate);
            // The expected flag is taken from the case's own text: "true" appears in the first
            // accepted case and not in the second. This works as long as the path of the
            // certificate does not contain "true" itself.
            EXPECT_EQ(server->clientCertificates()->required, value.find("true") != value.npos);
        }
    }
}

TEST_F(ConfigurationTest, PagePaths) {
    const std::string metrics = "\"metricsPath\" of web service server ";
    const std::string health = "\"healthPath\" of web service server ";
    // One sentence covers three errors: no slash at the start, a slash at the end, and an empty
    // component as in "//.health".
    const std::string form = "must be a path such as \"/.metrics\": it starts and does not end "
                             "with a slash, and has no empty component";
    const struct {
        std::string members;
        std::optional<std::string> error;
        std::uint32_t line = 2;
    } cases[] = {
        {R"("metricsPath": "/.metrics", "healthPath": "/.well-known/health")", std::nullopt},
        {R"("metricsPath": "/plant/.metrics")", std::nullopt},
        {R"("metricsPath": ".metrics")", metrics + form},
        {R"("metricsPath": "/.metrics/")", metrics + form},
        {R"("healthPath": "//.health")", health + form},
        {R"("metricsPath": "/metrics")",
         metrics + "must have a component that starts with a period (\".\"), such as "
                   "\"/.metrics\", so that no endpoint can have it"},
        {R"("metricsPath": "/a/../.m")", metrics + "must not have \".\" or \"..\" components"},
        {R"("healthPath": "/plant/.batch-read")", health + "must not name a batch read"},
        {R"("metricsPath": "/.m", "healthPath": "/.m")",
         "\"metricsPath\" and \"healthPath\" of web service server must differ", 1},
        {R"("descriptionPath": "/openapi")",
         "\"descriptionPath\" of web service server must have a component that starts with a "
         "period (\".\"), such as \"/.metrics\", so that no endpoint can have it"},
        {R"("descriptionPath": "/.m", "healthPath": "/.m")",
         "\"descriptionPath\" of web service server must differ from \"metricsPath\" and "
         "\"healthPath\"",
         1},
    };
    // These paths need a component that starts with a period, which endpoint paths must not have,
    // so the two kinds cannot collide. "/plant/.batch-read" has such a component and is refused
    // all the same, because that name belongs to batch reads. The period may be in any component,
    // but "." and ".." do not count as one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        server = std::make_shared<Server>();
        const auto result = load(configuration(c.members));
        if (c.error)
            EXPECT_EQ(result, (ConfigError{*c.error, c.line}));
        else
            EXPECT_EQ(result, std::nullopt);
    }
    // Three different paths at once, so that a value stored in the wrong field would show.
    ASSERT_EQ(load(configuration(
                  R"("metricsPath": "/.m", "healthPath": "/.h", "descriptionPath": "/.d")")),
              std::nullopt);
    EXPECT_EQ(server->configuration().metricsPath, "/.m");
    EXPECT_EQ(server->configuration().healthPath, "/.h");
    EXPECT_EQ(server->configuration().descriptionPath, "/.d");
}

TEST_F(ConfigurationTest, ListenAddresses) {
    // The problem is just the end of the message; the loop puts the key and the address in front.
    // A host name is not looked up, and an address with a port is not an address. A well-formed
    // address must also belong to this host, which is checked while loading and not first when the
    // Server starts to listen.
    const struct {
        std::string address;
        std::optional<std::string> problem;
    } cases[] = {
        {"127.0.0.1", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"::", std::nullopt},
        {"localhost", "is not an IPv4 or IPv6 address"},
        {"127.0.0.1:8443", "is not an IPv4 or IPv6 address"},
        {"", "is not an IPv4 or IPv6 address"},
        // Documentation addresses (RFC 5737, RFC 3849) belong to no host.
        {"192.0.2.7", "is not an address of this host"},
        {"2001:db8::7", "is not an address of this host"},
    };
    for (const auto& [address, problem] : cases) {
        SCOPED_TRACE(address);
        server = std::make_shared<Server>();
        const auto result = load(configuration("\"listenAddress\": \"" + address + "\""));
        if (problem) {
            EXPECT_EQ(result, (ConfigError{"\"listenAddress\" \"" + address +
                                               "\" of web service server " + *problem,
                                           2}));
        } else {
            EXPECT_EQ(result, std::nullopt);
            // The address is kept as the text that was written.
            EXPECT_EQ(server->listenAddress(), address);
        }
    }
    server = std::make_shared<Server>();
    // A value that is not a text gets a message of its own, which does not repeat the value.
    EXPECT_EQ(load(configuration(R"("listenAddress": 7)")),
              (ConfigError{"\"listenAddress\" of web service server must be a text", 2}));
}

TEST_F(ConfigurationTest, RequiredKeysAreCheckedInOrderAtTheObject) {
    const std::string certificate = "\"serverCertificate\": \"" + kCertificate + "\"";
    const std::string authentication = "\"authentication\": " + validAuthentication();
    // The empty object lacks all three keys and is reported for its port number, so that check
    // comes first. The second case confirms it with the other two keys present. The last two cases
    // each leave out a single key.
    const struct {
        std::string members;
        std::string error;
    } cases[] = {
        {"", "missing port number in web service server"},
        {certificate + ", " + authentication, "missing port number in web service server"},
        {"\"portNumber\": 1, " + certificate, "missing authentication in web service server"},
        {"\"portNumber\": 1, " + authentication,
         "missing server certificate file path in web service server"},
    };
    for (const auto& [members, error] : cases) {
        SCOPED_TRACE(error);
        server = std::make_shared<Server>();
        EXPECT_EQ(load("\n{" + members + "}"), (ConfigError{error, 2}));
    }
}

TEST_F(ConfigurationTest, ServerCertificatePathRules) {
    // Absolute on every platform: the test data folder carries a drive on Windows.
    const std::string missing = std::string(KORVANE_TEST_DATA) + "/nonexistent/server.pem";
    // The cases go through the rules one after another: the path must not be empty, must be
    // absolute, must exist, and must name a file. The test data folder itself serves as the path
    // that exists but is not a file.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"", "empty server certificate file path in web service server authentication"},
        {"relative/server.pem", "server certificate file path must be an absolute path"},
        {missing, "server certificate file \"" + missing +
                      "\" of web service server authentication does not exist"},
        {KORVANE_TEST_DATA, "server certificate file \"" + std::string(KORVANE_TEST_DATA) +
                                "\" of web service server authentication is not a file"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        server = std::make_shared<Server>();
        // The text has no authentication and is still refused for its path. The path is thus
        // checked when its key is read, before the search for missing keys, and the error is on
        // the path's own line.
        EXPECT_EQ(load("{\"portNumber\": 1,\n\"serverCertificate\": \"" + path + "\"}"),
                  (ConfigError{error, 2}));
    }
}

TEST_F(ConfigurationTest, EndpointPathRules) {
    // A period is refused only at the start of a component, which also covers "..".
    // "/plant/.batch-read" needs no rule of its own here, since its last component starts with a
    // period.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"", "empty endpoint path in web service server"},
        {"/", "endpoint path of web service server must not be \"/\""},
        {"a", "endpoint path of web service server must start with a slash (\"/\")"},
        {"/a/", "endpoint path of web service server must not end in a slash (\"/\")"},
        {"/a//b", "endpoint paths must not contain any empty path components"},
        {"/.x", "endpoint paths must not contain any components that start with a period "
                "(\".\")"},
        {"/a/../b", "endpoint paths must not contain any components that start with a period "
                    "(\".\")"},
        {"/a/.hidden", "endpoint paths must not contain any components that start with a period "
                       "(\".\")"},
        {"/plant/.batch-read", "endpoint paths must not contain any components that start with "
                               "a period (\".\")"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        server = std::make_shared<Server>();
        EXPECT_EQ(load(configuration("\"endpoints\": {\"/ok\": \"e\",\n\"" + path + "\": \"e\"}")),
                  (ConfigError{error, 3}));
    }
}

TEST_F(ConfigurationTest, EndpointPathsAreKeptAsWritten) {
    // Periods inside or at the end of a component are allowed. "%41" is not decoded to "A", and
    // the capital letter and the space stay as they are.
    ASSERT_EQ(load(configuration(R"("endpoints": {"/a.b/c.": "e1", "/Plant/%41 x": "e2"})")),
              std::nullopt);
    std::vector<std::string> paths;
    for (const auto& [path, endpoint] : server->configuration().endpoints) {
        paths.push_back(path);
        // An endpoint given as just the name of its element is both readable and writable.
        EXPECT_EQ(endpoint.flags, Endpoint::kReadable | Endpoint::kWritable);
    }
    EXPECT_THAT(paths, UnorderedElementsAre("/a.b/c.", "/Plant/%41 x"));
}

TEST_F(ConfigurationTest, DuplicateEndpointPathIsNamed) {
    EXPECT_EQ(load(configuration("\"endpoints\": {\"/a/b\": \"e1\",\n\"/a/b\": \"e2\"}")),
              (ConfigError{"duplicate endpoint path \"/a/b\" in web service server", 3}));
}

TEST_F(ConfigurationTest, DirectorySetHoldsEveryPrefixOnce) {
    // Directories are the prefixes of an endpoint path that end in a slash, not the path itself.
    // "/a/b/c" gives "/a/b/", "/a/" and "/"; "/a/d" would add "/a/" and "/" again, and "/x" only
    // "/", so three entries remain.
    const struct {
        std::string endpoints;
        std::vector<std::string> directories;
    } cases[] = {
        {R"("/a": "e")", {"/"}},
        {R"("/a/b": "e", "/a/c": "e")", {"/a/", "/"}},
        {R"("/a/b/c": "e", "/a/d": "e", "/x": "e")", {"/a/b/", "/a/", "/"}},
    };
    for (const auto& [endpoints, directories] : cases) {
        SCOPED_TRACE(endpoints);
        server = std::make_shared<Server>();
        ASSERT_EQ(load(configuration("\"endpoints\": {" + endpoints + "}")), std::nullopt);
        // The matcher ignores the order but counts the entries, so a directory held twice would
        // fail.
        EXPECT_THAT(server->configuration().endpointDirectories,
                    UnorderedElementsAreArray(directories));
    }
}

TEST_F(ConfigurationTest, EndpointElementsAreResolvedByTheHost) {
    // The element does not exist yet at this point and the load still succeeds: it records the
    // name and leaves the lookup to resolve().
    ASSERT_EQ(load(configuration(R"("endpoints": {"/plant/t": "boiler.t"})")), std::nullopt);
    const auto element = korvane::model::GenericElement::create("boiler.t", {});
    resolver.addShared("boiler.t", element);
    // Must come after addShared, which makes the element known under the name that the endpoint
    // uses.
    resolver.resolve();
    // The endpoint holds a weak reference and does not keep the element alive. lock() gives the
    // element here because the local variable still owns it.
    EXPECT_EQ(server->configuration().endpoints.at("/plant/t").element.lock(), element);
}

TEST_F(ConfigurationTest, EndpointElementMustBeAString) {
    const auto error = load(configuration("\"endpoints\": {\"/a\":\n 5}"));
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->line, 3u);
}

TEST_F(ConfigurationTest, ExtraReadAttributesAreSortedAfterValueAndQuality) {
    // Given as z, b, unit and kept as b, unit, z. The two built-in attributes stay in front and
    // are not sorted in with the others.
    ASSERT_EQ(load(configuration(R"("extraReadAttributes": ["z", "b", "unit"])")), std::nullopt);
    EXPECT_THAT(server->configuration().readAttributes,
                ElementsAre("value", "quality", "b", "unit", "z"));
}

TEST_F(ConfigurationTest, ExtraReadAttributesRefused) {
    const struct {
        std::string list;
        std::string error;
    } cases[] = {
        {R"("a", "")", "empty attribute name in web service server read attribute list"},
        {R"("a", "value")", "\"value\" attribute is automatically included in web service server "
                            "read attribute list, and cannot be specified as an extra read "
                            "attribute"},
        {R"("a", "quality")", "\"quality\" attribute is automatically included in web service "
                              "server read attribute list, and cannot be specified as an extra "
                              "read attribute"},
        {R"("b", "b")",
         "attribute \"b\" appears more than once in web service server read attribute list"},
    };
    for (const auto& [list, error] : cases) {
        SCOPED_TRACE(list);
        server = std::make_shared<Server>();
        EXPECT_EQ(load(configuration("\"extraReadAttributes\": [\n" + list + "]")),
                  (ConfigError{error, 3}));
    }
}

TEST_F(ConfigurationTest, AllowedOrigins) {
    // Captures this and not the server, so that after the server is replaced further down the
    // lambda asks the new one.
    const auto allows = [this](std::string_view origin) {
        return server->configuration().cors.allows(origin);
    };
    // Without "allowedOrigins" no other origin is allowed; the key alone turns this on.
    EXPECT_FALSE(server->configuration().cors.enabled());

    ASSERT_EQ(load(configuration(R"("allowedOrigins": ["https://HMI.plant.example", )"
                                 R"("http://10.1.2.3:8080", "http://[::1]:8081"])")),
              std::nullopt);
    EXPECT_TRUE(server->configuration().cors.enabled());
    // Scheme and host in any letter case; the port as written; nothing else.
    EXPECT_TRUE(allows("https://hmi.plant.example"));
    EXPECT_TRUE(allows("HTTPS://hmi.PLANT.example"));
    EXPECT_TRUE(allows("http://10.1.2.3:8080"));
    EXPECT_TRUE(allows("http://[::1]:8081"));
    // A host in the list is allowed only with its own scheme and port. Each of the next three
    // differs in one of them: http in place of https, a port that was not listed, and a listed
    // port left out.
    EXPECT_FALSE(allows("http://hmi.plant.example"));
    EXPECT_FALSE(allows("https://hmi.plant.example:8443"));
    EXPECT_FALSE(allows("http://10.1.2.3"));
    EXPECT_FALSE(allows("null"));

    // A new Server, so that the star is tested without the origins of the first list.
    server = std::make_shared<Server>();
    ASSERT_EQ(load(configuration(R"("allowedOrigins": ["*"])")), std::nullopt);
    EXPECT_TRUE(allows("https://anywhere.example"));
    // The star covers even the origin "null", which may not be listed by name, as the next test
    // shows.
    EXPECT_TRUE(allows("null"));
}

TEST_F(ConfigurationTest, AllowedOriginsRefused) {
    const std::string notTexts =
        "\"allowedOrigins\" of web service server must be an array of origin texts";
    const std::string prefix = "\"allowedOrigins\" of web service server: ";
    const std::string onlyStar = prefix + "\"*\" stands for every origin and must be the only one";
    // The list, the error, and whether it is placed at the second line of the list (an
    // element) or at the first (the value).
    const struct {
        std::string list;
        std::string error;
        bool atElement;
    } cases[] = {
        {"\"https://a.example\"", notTexts, false},
        {"{}", notTexts, false},
        {"null", notTexts, false},
        {"[]", "\"allowedOrigins\" of web service server must name at least one origin", false},
        {"[\n1]", notTexts, true},
        {"[\nnull]", notTexts, true},
        {"[\n[\"https://a.example\"]]", notTexts, true},
        {"[\n\"\"]", prefix + "\"\" is empty", true},
        {"[\n\"null\"]",
         prefix + "\"null\" is the origin of sandboxed pages and local files, which any page "
                  "can take on",
         true},
        {"[\n\"a.example\"]",
         prefix + "\"a.example\" has no scheme: write it as \"https://host\" or "
                  "\"https://host:port\"",
         true},
        {"[\n\"1https://a.example\"]", prefix + "\"1https://a.example\" has an invalid scheme",
         true},
        {"[\n\"https://a.example/\"]",
         prefix + "\"https://a.example/\" ends in a slash, which browsers do not send in an "
                  "origin",
         true},
        {"[\n\"https://a.example/hmi\"]",
         prefix + "\"https://a.example/hmi\" has a path: an origin is scheme, host and port only",
         true},
        {"[\n\"https://a.example?x\"]",
         prefix + "\"https://a.example?x\" has a query or a fragment: an origin is scheme, host "
                  "and port only",
         true},
        {"[\n\"https://user@a.example\"]",
         prefix + "\"https://user@a.example\" has user information: an origin is scheme, host "
                  "and port only",
         true},
        {"[\n\"https://\"]", prefix + "\"https://\" has no host", true},
        {"[\n\"https://:8080\"]", prefix + "\"https://:8080\" has no host", true},
        {"[\n\"https://a example\"]",
         prefix + "\"https://a example\" has a character in its host that browsers do not send "
                  "in an origin",
         true},
        {"[\n\"https://[::1\"]", prefix + "\"https://[::1\" has an invalid host", true},
        {"[\n\"https://a.example:\"]",
         prefix + "\"https://a.example:\" has an invalid port: write it as decimal digits from 1 "
                  "to 65535",
         true},
        {"[\n\"https://a.example:65536\"]",
         prefix + "\"https://a.example:65536\" has an invalid port: write it as decimal digits "
                  "from 1 to 65535",
         true},
        {"[\n\"https://a.example:08080\"]",
         prefix + "\"https://a.example:08080\" has an invalid port: write it as decimal digits "
                  "from 1 to 65535",
         true},
        // Browsers leave the default port out, so such an entry would never match.
        {"[\n\"https://a.example:443\"]",
         prefix + "\"https://a.example:443\" names the default port of its scheme, which "
                  "browsers leave out of the origin",
         true},
        {"[\"https://a.example\",\n\"https://A.example\"]",
         prefix + "\"https://A.example\" appears more than once", true},
        {"[\"https://a.example\",\n\"*\"]", onlyStar, true},
        {"[\"*\",\n\"https://a.example\"]", onlyStar, true},
        {"[\"*\",\n\"*\"]", onlyStar, true},
    };
    for (const auto& [list, error, atElement] : cases) {
        SCOPED_TRACE(list);
        server = std::make_shared<Server>();
        EXPECT_EQ(load(configuration("\"allowedOrigins\": " + list)),
                  (ConfigError{error, atElement ? 3u : 2u}));
    }
}

TEST_F(ConfigurationTest, WrongJsonTypesAreRefusedAtTheValue) {
    // Two cases concern "extraReadAttributes": the value must be an array, and its entries must be
    // texts.
    for (const std::string member : {R"("portNumber": "8443")", R"("serverCertificate": 1)",
                                     R"("endpoints": [])", R"("extraReadAttributes": "unit")",
                                     R"("extraReadAttributes": [1])", R"("authentication": [])"}) {
        SCOPED_TRACE(member);
        server = std::make_shared<Server>();
        const auto error = load("{\n" + member + "}");
        ASSERT_NE(error, std::nullopt);
        EXPECT_EQ(error->line, 2u);
    }
}

TEST_F(ConfigurationTest, OtherKeysGoToTheHostsFallbackHandler) {
    // "provider" and "class" are not keys of the Server. It hands them to the fallback handler,
    // which accepts these two and refuses "color" below.
    EXPECT_EQ(load(configuration(R"("provider": "WebService", "class": "Server")")), std::nullopt);
    const auto error = load(configuration("\"color\": \"blue\""));
    ASSERT_NE(error, std::nullopt);
    // Only the key is looked for, since the wording comes from the handler and not from the
    // Server.
    EXPECT_THAT(error->message, ::testing::HasSubstr("color"));
    EXPECT_EQ(error->line, 2u);
}

} // namespace
} // namespace korvane::plugins::webService::test
