// The audit trail over real TLS: the records of writes and refusals, writes refused while the
// trail cannot be written, a flood of bad tokens summed, and the chain checked by korvane-audit.

#include "Harness.hpp"

#include "support/ChildProcess.hpp"
#include "support/Responses.hpp"
#include "support/TemporaryFolder.hpp"
#include "support/TlsClient.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed with everything in it.
struct Folder {
    Folder() : path(makeTemporaryFolder("korvane-audit-")) {}
    ~Folder() {
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::vector<picojson::object> recordsOf(const fs::path& file) {
    std::vector<picojson::object> records;
    for (const std::string& line : linesOf(file)) {
        picojson::value value;
        EXPECT_EQ(picojson::parse(value, line), "") << line;
        records.push_back(value.get<picojson::object>());
    }
    return records;
}

// A member as JSON text (picojson's, with "/" unescaped as the trail writes it).
std::string field(const picojson::object& record, const std::string& name) {
    const auto it = record.find(name);
    if (it == record.end())
        return "(absent)";
    return std::regex_replace(it->second.serialize(), std::regex(R"(\\/)"), "/");
}

// The audit log's path, in a folder of its own made for it.
fs::path trailFile(const fs::path& folder) {
    fs::create_directory(folder / "trail");
    return folder / "trail" / "audit.log";
}

// Sends the request `count` times on kept connections, each answered with `status`.
void flood(const Harness& server, const std::string& request, int count,
           const std::string& status) {
    std::unique_ptr<TlsClient> client;
    for (int i = 0; i < count; ++i) {
        if (!client)
            client = std::make_unique<TlsClient>(server.port());
        ASSERT_TRUE(client->send(request));
        const std::string reply = client->readResponse();
        ASSERT_EQ(Harness::statusLine(reply), status);
        if (reply.find("Connection: close") != std::string::npos)
            client.reset();
    }
}

class AuditTrailTest : public ::testing::Test {
protected:
    AuditTrailTest()
        : log(trailFile(folder.path)),
          server({.elements = R"("speed": {"type": "double", "value": 1.5},
                                 "valve": {"type": "int64", "value": 1})",
                  .endpoints = R"("/plant/line1/speed": "speed", "/plant/safety/valve": "valve")",
                  .serverMembers =
                      R"("auditLog": {"file": )" + picojson::value(utf8Text(log)).serialize() + "}",
                  .authentication = R"("access": [{ "path": "/", "read": true, "write": true },
                                                  { "path": "/plant/safety/", "write": false }])"}) {
    }

    std::string send(const std::string& method, const std::string& path,
                     const std::string& body = {}) {
        const std::string token =
            server.token({{"sub", picojson::value("eng-7")}, {"jti", picojson::value("t-1\"\n")}});
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" +
                           "Authorization: Bearer " + token + "\r\n";
        if (!body.empty())
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return server.exchange(text + "\r\n" + body);
    }

    Folder folder;
    fs::path log;
    Harness server;
};

TEST_F(AuditTrailTest, RecordsWritesAndRefusalsFieldByField) {
    ASSERT_EQ(send("POST", "/plant/line1/speed", R"({"value": 2.25})"), kNoContent);
    ASSERT_EQ(Harness::statusLine(send("POST", "/plant/line1/none", R"({"value": 1})")),
              "HTTP/1.1 404 Not Found\r\n");
    ASSERT_EQ(Harness::statusLine(send("POST", "/plant/safety/valve", R"({"value": 0})")),
              "HTTP/1.1 403 Forbidden\r\n");
    ASSERT_EQ(Harness::statusLine(send("GET", "/plant/line1/speed")), "HTTP/1.1 200 OK\r\n");
    server.stop();

    const auto records = recordsOf(log);
    ASSERT_EQ(records.size(), 6u);
    const std::string port = std::to_string(server.port());
    const std::regex time(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
    const std::regex client(R"("127\.0\.0\.1:\d+")");
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(field(records[i], "seq"), std::to_string(i + 1));
        EXPECT_TRUE(std::regex_match(field(records[i], "time"), time));
        EXPECT_EQ(field(records[i], "port"), port);
        if (i > 0 && i < 3) {
            EXPECT_TRUE(std::regex_match(field(records[i], "client"), client));
            EXPECT_EQ(field(records[i], "method"), R"("POST")");
            EXPECT_EQ(field(records[i], "iss"), R"("korvane-e2e-issuer")");
            EXPECT_EQ(field(records[i], "sub"), R"("eng-7")");
            EXPECT_EQ(field(records[i], "jti"), R"("t-1\"\n")");
        }
    }
    EXPECT_EQ(field(records[0], "event"), R"("start")");
    EXPECT_EQ(field(records[0], "prev"), "null");

    EXPECT_EQ(field(records[1], "event"), R"("write")");
    EXPECT_EQ(field(records[1], "path"), R"("/plant/line1/speed")");
    EXPECT_EQ(field(records[1], "value"), "2.25");
    EXPECT_EQ(field(records[1], "before"), "1.5");

    EXPECT_EQ(field(records[2], "event"), R"("write-result")");
    EXPECT_EQ(field(records[2], "of"), "2");
    EXPECT_EQ(field(records[2], "status"), "204");
    EXPECT_EQ(field(records[2], "message"), "(absent)");

    // Refusals are summed per client, subject and reason, and written at the latest on stop,
    // with the first refused request of each sum.
    EXPECT_EQ(field(records[3], "event"), R"("refusals")");
    EXPECT_EQ(field(records[3], "client"), R"("127.0.0.1")");
    EXPECT_EQ(field(records[3], "sub"), R"("eng-7")");
    EXPECT_EQ(field(records[3], "status"), "403");
    EXPECT_EQ(field(records[3], "path"), R"("/plant/safety/valve")");
    EXPECT_EQ(field(records[3], "count"), "1");

    EXPECT_EQ(field(records[4], "event"), R"("write-refusals")");
    EXPECT_EQ(field(records[4], "path"), R"("/plant/line1/none")");
    EXPECT_EQ(field(records[4], "status"), "404");
    EXPECT_EQ(field(records[4], "reason"), R"("unknown endpoint")");
    EXPECT_EQ(field(records[4], "value"), "(absent)");
    EXPECT_EQ(field(records[4], "count"), "1");

    // The read left no record.
    EXPECT_EQ(field(records[5], "event"), R"("stop")");
}

TEST_F(AuditTrailTest, WritesAreRefusedWhileTheTrailCannotBeWritten) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not remove a folder whose file the trail holds open";
#endif
    const fs::path trail = log.parent_path();
    fs::remove_all(trail);
    EXPECT_EQ(
        send("POST", "/plant/line1/speed", R"({"value": 9})"),
        plainResponse("503 Service Unavailable", "the write cannot be recorded in the audit log"));
    EXPECT_EQ(Harness::statusLine(send("POST", "/plant/line1/speed", R"({"value": 9})")),
              "HTTP/1.1 503 Service Unavailable\r\n");
    // Reads go on; the element is unchanged.
    EXPECT_EQ(send("GET", "/plant/line1/speed"), jsonResponse(R"({"value":1.5,"quality":"good"})"));

    fs::create_directory(trail);
    EXPECT_EQ(send("POST", "/plant/line1/speed", R"({"value": 9})"), kNoContent);
    server.stop();
    const std::string output = server.process().standardOutput();
    const std::string failure = "audit log \"" + utf8Text(log) + "\" cannot be written";
    EXPECT_NE(output.find(failure), std::string::npos) << output;
    EXPECT_EQ(output.find(failure), output.rfind(failure)) << output;
    EXPECT_NE(output.find("audit log \"" + utf8Text(log) + "\" is written again"),
              std::string::npos)
        << output;
}

TEST_F(AuditTrailTest, FloodOfBadTokensWritesBoundedRecords) {
    constexpr int kRequests = 10'000;
    const std::string request = "GET /plant/line1/speed HTTP/1.1\r\nHost: localhost\r\n"
                                "Authorization: Bearer not.a.token\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(flood(server, request, kRequests, "HTTP/1.1 401 Unauthorized\r\n"));
    const auto windows =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start) /
            std::chrono::seconds(10) +
        1;
    server.stop();

    std::int64_t counted = 0;
    std::int64_t sums = 0;
    for (const auto& record : recordsOf(log)) {
        if (field(record, "event") != R"("authentication-failures")")
            continue;
        ++sums;
        EXPECT_EQ(field(record, "client"), R"("127.0.0.1")");
        EXPECT_EQ(field(record, "reason"), R"("invalid JSON web token")");
        counted += record.at("count").get<std::int64_t>();
    }
    EXPECT_EQ(counted, kRequests);
    EXPECT_LE(sums, windows);
}

TEST_F(AuditTrailTest, VerifyNamesTheRecordAfterADeletedLine) {
    for (const char* value : {"2", "3", "4"})
        ASSERT_EQ(send("POST", "/plant/line1/speed", std::string(R"({"value": )") + value + "}"),
                  kNoContent);
    server.stop();

    ChildProcess intact("korvane-audit", {"verify", utf8Text(log)});
    EXPECT_EQ(intact.waitForExit(std::chrono::minutes(1)), 0);
    const std::string output = intact.standardOutput();
    EXPECT_EQ(output.substr(0, output.find("last record")),
              "8 records, chain intact\nstarts with the trail's first record\nends with a stop\n");

    // Line 4 (the second write) goes.
    auto lines = linesOf(log);
    lines.erase(lines.begin() + 3);
    const fs::path tampered = folder.path / "tampered.log";
    std::ofstream(tampered, std::ios::binary) << [&] {
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }();
    ChildProcess broken("korvane-audit", {"verify", utf8Text(tampered)});
    EXPECT_EQ(broken.waitForExit(std::chrono::minutes(1)), 1);
    EXPECT_EQ(broken.standardOutput().substr(0, broken.standardOutput().find("starts")),
              utf8Text(tampered) +
                  ":4: record 5 follows record 3\n7 records, chain broken in 1 place\n");
}

// A record's "time" as a point in time.
std::chrono::system_clock::time_point timeOf(const picojson::object& record) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    std::sscanf(record.at("time").get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d,
                &h, &mi, &sec, &ms);
    return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms);
}

TEST(AuditTrailCheckpoints, VerifySinceShowsARemovedEnd) {
    Folder folder;
    const fs::path log = trailFile(folder.path);
    Harness server({.elements = R"("speed": {"type": "double", "value": 1.5})",
                    .endpoints = R"("/plant/line1/speed": "speed")",
                    .serverMembers = R"("auditLog": {"file": )" +
                                     picojson::value(utf8Text(log)).serialize() +
                                     R"(, "checkpointSeconds": 1})"});
    // Checkpoints until the trail spans longer than a checkpoint may be late (1 s and its 5 s
    // slack), so that the end can be cut by more than that.
    const auto span = std::chrono::seconds(8);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<picojson::object> records = recordsOf(log);
    while (std::chrono::steady_clock::now() < deadline &&
           (records.size() < 2 || timeOf(records.back()) - timeOf(records.front()) < span)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        records = recordsOf(log);
    }
    ASSERT_EQ(server.stop(), 0);
    records = recordsOf(log);
    ASSERT_EQ(field(records.back(), "event"), "\"stop\"");
    ASSERT_GE(timeOf(records.back()) - timeOf(records.front()), span);
    ASSERT_EQ(field(records[1], "event"), "\"checkpoint\"");
    const std::string since = records.front().at("time").get<std::string>();

    ChildProcess whole("korvane-audit", {"verify", "--since", since, utf8Text(log)});
    EXPECT_EQ(whole.waitForExit(std::chrono::minutes(1)), 0) << whole.standardOutput();
    EXPECT_NE(whole.standardOutput().find("\nno records missing at the end\n"), std::string::npos)
        << whole.standardOutput();

    // The last seconds removed, "stop" with them: the chain holds, the end's age shows.
    auto lines = linesOf(log);
    while (timeOf(records[lines.size() - 1]) > timeOf(records.back()) - std::chrono::seconds(7))
        lines.pop_back();
    const fs::path cut = folder.path / "cut.log";
    std::ofstream(cut, std::ios::binary) << [&] {
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }();
    ChildProcess removed("korvane-audit", {"verify", "--since", since, utf8Text(cut)});
    EXPECT_EQ(removed.waitForExit(std::chrono::minutes(1)), 1);
    const std::string output = removed.standardOutput();
    EXPECT_NE(output.find("chain intact\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nrecords missing at the end: the last record, at " +
                          records[lines.size() - 1].at("time").get<std::string>() +
                          ", is older than the checkpoint interval (1 s)"),
              std::string::npos)
        << output;
}

TEST(AuditTrailFlood, RefusalsWithLongPathsDoNotRotateAWriteAway) {
    Folder folder;
    const fs::path log = trailFile(folder.path);
    Harness server(
        {.elements = R"("speed": {"type": "double", "value": 1.5})",
         .endpoints = R"("/plant/line1/speed": "speed")",
         .serverMembers = R"("auditLog": {"file": )" + picojson::value(utf8Text(log)).serialize() +
                          R"(, "maxBytes": 4096, "keep": 1, "sync": true})",
         .authentication = R"("access": [{ "path": "/", "read": { "roles": ["engineer"] },
                                           "write": { "roles": ["engineer"] } }])"});
    const auto roles = [](std::vector<picojson::value> names) {
        return std::vector<std::pair<std::string, picojson::value>>{
            {"sub", picojson::value("someone")}, {"roles", picojson::value(names)}};
    };
    const std::string engineer = server.token(roles({picojson::value("engineer")}));
    ASSERT_EQ(server.exchange("POST /plant/line1/speed HTTP/1.1\r\nHost: localhost\r\n"
                              "Authorization: Bearer " +
                              engineer + "\r\nContent-Length: 14\r\n\r\n{\"value\": 2.5}"),
              kNoContent);

    // A token that may do nothing, asking for paths of 15,000 bytes.
    constexpr int kRequests = 2'000;
    const std::string request = "GET /plant/" + std::string(15'000, 'x') +
                                " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                server.token(roles({})) + "\r\n\r\n";
    ASSERT_NO_FATAL_FAILURE(flood(server, request, kRequests, "HTTP/1.1 403 Forbidden\r\n"));
    server.stop();

    std::vector<picojson::object> records = recordsOf(fs::path(log.string() + ".1"));
    for (auto& record : recordsOf(log))
        records.push_back(std::move(record));
    bool written = false;
    std::int64_t refused = 0;
    for (const auto& record : records) {
        written =
            written || (field(record, "event") == R"("write")" && field(record, "value") == "2.5");
        if (field(record, "event") == R"("refusals")") {
            EXPECT_EQ(field(record, "pathBytes"), "15007");
            refused += record.at("count").get<std::int64_t>();
        }
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(refused, kRequests);
}

// A new public key for the Server's key file.
std::string newPublicKey() {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"),
                                                                  &EVP_PKEY_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST_F(AuditTrailTest, RecordsKeysTakenIntoUse) {
    const fs::path keyFile = server.directory() / "token-public.pem";
    const fs::path next = server.directory() / "next.pem";
    std::ofstream(next, std::ios::binary) << newPublicKey();
    test::replaceFile(next, keyFile);
    const auto keysRecorded = [&] {
        for (const auto& record : recordsOf(log))
            if (field(record, "event") == R"("keys")")
                return field(record, "message");
        return std::string();
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (keysRecorded().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(keysRecorded().find("reloaded"), std::string::npos) << keysRecorded();
}

} // namespace
} // namespace korvane::test
