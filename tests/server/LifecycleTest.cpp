// Server::prepare, bindEndpoints, cleanup and the two HTTPS server callbacks.

#include "ServerFixtures.hpp"

#include "support/TcpConnection.hpp"
#include "support/TestCertificate.hpp"
#include "support/TlsClient.hpp"

#include <korvane/model/generic_element.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvane::plugins::webService::test {
namespace {

using korvane::data::ReadHandle;
using korvane::data::WriteHandle;
using korvane::model::Access;
using korvane::model::GenericElement;

// PUT is a method the plug-in refuses, so the exchange proves that a Server is listening and
// answering without any endpoint being configured. The expected body is 64 characters long, quotes
// included; changing its text means changing Content-Length too.
const std::string kRequest =
    "PUT /t HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer x\r\n\r\n";
const std::string kAnswer = "HTTP/1.1 501 Not implemented\r\nContent-Length: 64\r\n"
                            "Content-Type: text/plain;charset=utf-8\r\n\r\n"
                            "Request method \"PUT\" is not supported by the Korvane web service";

// The caller has to keep the returned pointer: an Endpoint does not keep its element alive, as
// GoneElementKeepsUnboundHandlesAndItsFlags relies on. "unit" is the one extra attribute given
// here, so tests can bind it next to "value" and "quality".
std::shared_ptr<GenericElement> element(Access access) {
    GenericElement::Settings settings;
    settings.access = access;
    settings.attributes.emplace("unit", std::string("degC"));
    return GenericElement::create("boiler.t", std::move(settings));
}

TEST(BindEndpointTest, FlagsFollowWhatTheValueSupports) {
    const struct {
        Access access;
        std::uint32_t flags;
    } cases[] = {
        {Access::readWrite, Endpoint::kReadable | Endpoint::kWritable},
        {Access::read, Endpoint::kReadable},
        {Access::write, Endpoint::kWritable},
    };
    for (const auto& [access, flags] : cases) {
        SCOPED_TRACE(static_cast<int>(access));
        ServerConfiguration configuration;
        // The order matters, since the handles are checked by index: 0 and 1 are the mandatory
        // pair, 2 is an attribute the element lacks, and 3 shows that binding carries on past that
        // gap.
        configuration.readAttributes = {"value", "quality", "missing", "unit"};
        const auto bound = element(access);
        Endpoint& endpoint = configuration.endpoints["/t"];
        endpoint.element = bound;
        configuration.bindEndpoints();

        EXPECT_EQ(endpoint.flags, flags);
        ASSERT_EQ(endpoint.readHandles.size(), 4u);
        // Compares two booleans, so it checks both directions: for Access::read the handle must
        // not be a success and the flag must be clear, false == false.
        EXPECT_EQ(endpoint.writeHandle == WriteHandle::Error::success,
                  (flags & Endpoint::kWritable) != 0);
        if (flags & Endpoint::kReadable) {
            EXPECT_TRUE(endpoint.readHandles[1] == ReadHandle::Error::success);
            // An extra attribute that the element lacks is no error; it is left out later.
            EXPECT_TRUE(endpoint.readHandles[2] == ReadHandle::Error::unknownAttribute);
            EXPECT_TRUE(endpoint.readHandles[3] == ReadHandle::Error::success);
        } else {
            // Binding stops at the unreadable value: the rest stay unbound.
            EXPECT_TRUE(endpoint.readHandles[0] == ReadHandle::Error::notSupported);
            // elementGone is also the state of a handle that was never bound, so it shows here
            // although the element is still alive.
            for (int j = 1; j < 4; ++j)
                EXPECT_TRUE(endpoint.readHandles[j] == ReadHandle::Error::elementGone);
        }
    }
}

// The first two attributes are required by position, whereas index 2 and above may be missing. In
// the second case "value" binds and "trust" at index 1 throws, and the message has to name that
// attribute and the element.
TEST(BindEndpointTest, ValueAndQualityMustExist) {
    for (const auto& [attributes, missing] :
         {std::pair{std::vector<std::string>{"worth", "quality"}, "worth"},
          std::pair{std::vector<std::string>{"value", "trust", "unit"}, "trust"}}) {
        ServerConfiguration configuration;
        configuration.readAttributes = attributes;
        const auto bound = element(Access::readWrite);
        configuration.endpoints["/t"].element = bound;
        try {
            configuration.bindEndpoints();
            ADD_FAILURE() << "no error for " << missing;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "element \"boiler.t\" does not have an attribute "
                                                 "named \"" +
                                                     std::string(missing) + "\"");
        }
    }
}

TEST(BindEndpointTest, GoneElementKeepsUnboundHandlesAndItsFlags) {
    ServerConfiguration configuration;
    Endpoint& endpoint = configuration.endpoints["/t"];
    // The temporary shared_ptr is the element's only owner, so the element is destroyed at the end
    // of this statement and bindEndpoints() finds nothing behind the endpoint.
    endpoint.element = element(Access::read);
    configuration.bindEndpoints();
    // A live Access::read element would have reduced the flags to kReadable. Both bits still being
    // set shows that binding left the flags alone.
    EXPECT_EQ(endpoint.flags, Endpoint::kReadable | Endpoint::kWritable);
    // The read handles are still created, one per attribute of the default list, so code that
    // indexes them finds elements even when nothing was bound.
    ASSERT_EQ(endpoint.readHandles.size(), 2u);
    EXPECT_TRUE(endpoint.readHandles[0] == ReadHandle::Error::elementGone);
    EXPECT_TRUE(endpoint.writeHandle == WriteHandle::Error::elementGone);
}

TEST(LogCallbackTest, WritesOneFlushedLinePerMessage) {
    ::testing::internal::CaptureStdout();
    Server::logCallback("first message");
    Server::logCallback("");
    // A message never makes two lines, whatever texts from outside it holds.
    Server::logCallback("key \"a\nb\"\r");
    // The empty message still yields its own line end, hence the two newlines in a row. The line
    // feed and carriage return inside the third message come out as a backslash and a letter,
    // while its quotes stay as they are.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first message\n\nkey \"a\\nb\"\\r\n");
}

class LifecycleTest : public ::testing::Test {
protected:
    // Every Server made within one test gets the same port, which is what makes the second one
    // collide in SecondServerOnTheSamePortFailsWithTheKitsMessage.
    std::shared_ptr<Server> makeServer() {
        return std::make_shared<Server>(static_cast<std::uint16_t>(port), certificate.path(),
                                        std::make_unique<GateProvider>());
    }
    // The cast is unchecked and holds only for Servers from makeServer(), which installs a
    // GateProvider. A Server configured through loadConfig() must not be passed here.
    static GateProvider& gate(Server& server) {
        return static_cast<GateProvider&>(*server.configuration().authenticationProvider);
    }

    korvane::test::TestCertificate certificate;
    int port = korvane::test::freeLoopbackPort();
};

TEST_F(LifecycleTest, PreparedServerAnswersUntilCleanup) {
    const auto server = makeServer();
    server->prepare();
    ASSERT_TRUE(server->running());
    EXPECT_EQ(korvane::test::TlsClient::exchange(port, kRequest), kAnswer);
    server->cleanup();
    EXPECT_FALSE(server->running());
    // The braces are needed: with parentheses the statement would declare a variable named port
    // instead of connecting to the port.
    EXPECT_THROW(korvane::test::TcpConnection{port}, std::exception);
}

// The certificate's file name reaches the kit as UTF-8, on Windows too.
TEST_F(LifecycleTest, CertificateInAFolderWhoseNameIsNotAscii) {
    // The folder name holds a two-byte and a three-byte UTF-8 sequence, so a conversion through a
    // narrow code page would be likely to lose at least one of them.
    const korvane::test::TestCertificate inFolder("Schl\xC3\xBCssel-\xE9\x8D\xB5-");
    const auto server = std::make_shared<Server>(static_cast<std::uint16_t>(port), inFolder.path(),
                                                 std::make_unique<GateProvider>());
    server->prepare();
    EXPECT_EQ(korvane::test::TlsClient::exchange(port, kRequest), kAnswer);
    server->cleanup();
}

TEST_F(LifecycleTest, SecondServerOnTheSamePortFailsWithTheKitsMessage) {
    const auto first = makeServer();
    first->prepare();
    const auto second = makeServer();
    ::testing::internal::CaptureStdout();
    try {
        second->prepare();
        ADD_FAILURE() << "the second Server started";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Could not initialize the Web Service Server");
    }
    // Read outside the try block so that capturing ends whether or not prepare() threw. The thrown
    // text is generic; the port number is expected only in the captured output.
    const std::string kitMessages = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(kitMessages.find(std::to_string(port)), std::string::npos) << kitMessages;
    EXPECT_TRUE(kitMessages.ends_with("\n")) << kitMessages;
    EXPECT_FALSE(second->running());
    // Nothing to stop after a failed prepare; the first Server is unaffected.
    second->cleanup();
    EXPECT_EQ(korvane::test::TlsClient::exchange(port, kRequest), kAnswer);
    first->cleanup();
}

TEST_F(LifecycleTest, ServerReleasedWithoutCleanupStopsItsKit) {
    auto server = makeServer();
    server->prepare();
    ASSERT_EQ(korvane::test::TlsClient::exchange(port, kRequest), kAnswer);
    // This is the test's only reference, so the destructor has to run here. If the running kit
    // held a shared_ptr to the Server, the port would stay open and the connection below would
    // succeed.
    server.reset();
    EXPECT_THROW(korvane::test::TcpConnection{port}, std::exception);
}

TEST_F(LifecycleTest, SecondPrepareIsRefused) {
    const auto server = makeServer();
    server->prepare();
    // Used in both states, running and cleaned up. It expects std::logic_error, unlike the
    // std::runtime_error of a failed start, so misuse and start failure stay distinguishable.
    const auto prepareAgain = [&] {
        try {
            server->prepare();
            ADD_FAILURE() << "the second prepare was accepted";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), "web service server is already prepared");
        }
    };
    prepareAgain();
    // The running kit is untouched.
    EXPECT_EQ(korvane::test::TlsClient::exchange(port, kRequest), kAnswer);
    server->cleanup();
    // cleanup() does not make the Server reusable: it can be prepared once in its lifetime, and a
    // restart needs a new object.
    prepareAgain();
    EXPECT_FALSE(server->running());
}

TEST_F(LifecycleTest, CleanupWaitsForRequestsInFlight) {
    const auto server = makeServer();
    server->prepare();
    gate(*server).hold();
    std::thread client([&] {
        // The kit sends nothing more once it is stopping, so this request gets no answer.
        try {
            // The catch around this call is required because an exception leaving a thread's
            // function would terminate the whole test program.
            korvane::test::TlsClient::exchange(port, kRequest);
        } catch (const std::exception&) {
        }
    });
    // Waiting until the request is inside the provider matters: if cleanup() started earlier,
    // there might be no request in flight to wait for.
    ASSERT_TRUE(gate(*server).waitUntilHolding());

    std::atomic<bool> cleanedUp = false;
    // A plain int is enough, as it is written by the stopper thread and read only after join(),
    // which orders the two accesses.
    int finishedWhenCleanedUp = -1;
    std::thread stopper([&] {
        server->cleanup();
        finishedWhenCleanedUp = gate(*server).passed();
        cleanedUp = true;
    });
    // However long this takes, cleanup must not return while the request is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(cleanedUp);
    // The release has to come before both joins, because the stopper is blocked in cleanup() until
    // the held request can go on.
    gate(*server).release();
    stopper.join();
    client.join();
    // The held request left authenticate before cleanup returned, and nothing reached it after.
    // (A new connection's request is checked on its head, then again with its body.)
    EXPECT_GE(finishedWhenCleanedUp, 1);
    // The count taken right after cleanup() is compared with the count now. A request passing the
    // gate in between would make the second one larger.
    EXPECT_EQ(finishedWhenCleanedUp, gate(*server).passed());
}

// A Server with live values runs its sampler from prepare; cleanup ends every stream before it
// returns, whatever the sampler had sent them by then.
TEST_F(LifecycleTest, CleanupEndsEveryLiveStream) {
    // Declared before the Server, so it is destroyed after it and the sampler never holds a
    // dangling reference. Its members are read only once cleanup() has returned, because the
    // sampler may write to them until then.
    struct Sink : StreamSink {
        bool canTake() const override { return true; }
        void send(std::string bytes) override { received += bytes; }
        void close() override { closed = true; }
        std::string received;
        bool closed = false;
    } sink;
    // The certificate's path as a JSON text (Windows paths have backslashes).
    std::string path;
    // Doubles each backslash, so C:\a becomes C:\\a in the JSON text. No other character is
    // escaped.
    for (const char c : certificate.path().string())
        path.append(c == '\\' ? "\\\\" : std::string(1, c));
    const auto server = std::make_shared<Server>();
    korvane::config::Resolver resolver;
    ASSERT_EQ(loadConfig(*server, resolver,
                         "{\"portNumber\": " + std::to_string(port) + ", \"serverCertificate\": " +
                             "\"" + path + "\"" + ", \"authentication\": " + validAuthentication() +
                             ", \"endpoints\": {\"/t\": \"boiler.t\"}, \"liveValues\": {}}"),
              std::nullopt);
    // The order is fixed: the configuration names "boiler.t", the element is registered under that
    // name, resolve() connects the two, and only then can prepare() start with a bound endpoint.
    resolver.addShared("boiler.t", element(Access::readWrite));
    resolver.resolve();
    server->prepare();
    ASSERT_NE(server->liveSampler(), nullptr);
    ASSERT_NE(server->liveSampler()->open({{"t", &server->configuration().endpoints.at("/t")}},
                                          false, sink, std::nullopt, LiveClock::now()),
              nullptr);
    server->cleanup();
    // The id depends on a race between sampler and cleanup. If a snapshot went out first it took
    // id 1 and the end event has id 2; if cleanup was quicker, the end event is the first and has
    // id 1.
    EXPECT_TRUE(sink.received.ends_with(
        "event: end\nid: " + std::string(sink.received.starts_with("event: snapshot") ? "2" : "1") +
        "\ndata: \"server stopping\"\n\n"))
        << sink.received;
    EXPECT_TRUE(sink.closed);
    EXPECT_EQ(server->liveSampler(), nullptr);
    // The metrics belong to the configuration rather than to the sampler, so they can still be
    // read after cleanup() has removed the sampler.
    const LiveMetrics& metrics = *server->configuration().liveMetrics;
    EXPECT_EQ(metrics.ends(LiveMetrics::End::serverStopping), 1u);
    EXPECT_EQ(metrics.streamsOpen(), 0u);
}

} // namespace
} // namespace korvane::plugins::webService::test
