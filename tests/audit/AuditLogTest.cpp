#include "audit/AuditLog.hpp"
#include "audit/AuditChain.hpp"
#include "audit/AuditLogSettings.hpp"

#include "support/TemporaryFolder.hpp"

#include <korvane/utils/io/memory_input_stream.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvane::plugins::webService::test {
namespace {

namespace fs = std::filesystem;

class AuditLogTest : public ::testing::Test {
protected:
    ~AuditLogTest() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    AuditLog make(std::uint64_t maxBytes, unsigned keep) {
        return AuditLog(AuditLogSettings{file, maxBytes, keep}, 8443,
                        [this](const std::string& line) { logged.push_back(line); });
    }

    std::vector<fs::path> chain(unsigned keep) const {
        std::vector<fs::path> files;
        for (unsigned index = keep; index > 0; --index) {
            fs::path name = file;
            name += "." + std::to_string(index);
            if (fs::exists(name))
                files.push_back(name);
        }
        files.push_back(file);
        return files;
    }

    fs::path folder = korvane::test::makeTemporaryFolder("korvane-audit-test-");
    fs::path file = folder / "audit.log";
    std::vector<std::string> logged;
};

TEST_F(AuditLogTest, RotatesKeepingTheChainAcrossFilesAndRestarts) {
    {
        AuditLog log(AuditLogSettings{file, 4096, 2}, 8443, {});
        log.open();
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(log.append(AuditRecord("write").text("path", std::string(60, 'p'))));
        log.close();
    }
    // Only `keep` rotated files remain, the oldest records gone with the others.
    EXPECT_TRUE(fs::exists(file.string() + ".2"));
    EXPECT_FALSE(fs::exists(file.string() + ".3"));
    std::uint64_t records = 0;
    EXPECT_FALSE(verifyAuditChain(chain(2), records));

    // A restart takes the chain up where it ended.
    {
        AuditLog log(AuditLogSettings{file, 4096, 2}, 8443, {});
        log.open();
        EXPECT_EQ(log.append(AuditRecord("write")), 104u);
        log.close();
    }
    records = 0;
    const auto files = chain(2);
    EXPECT_FALSE(verifyAuditChain(files, records));
}

TEST_F(AuditLogTest, TextsCannotForgeALine) {
    AuditLog log(AuditLogSettings{file, 1 << 20, 1}, 8443, {});
    log.open();
    log.append(AuditRecord("write").text("path", "/a\"}\n{\"seq\":9,\\\x01\xff\xc3\xa9"));
    log.close();
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(R"("path":"/a\"}\n{\"seq\":9,\\\u0001\ufffd)"
                            "\xc3\xa9\""),
              std::string::npos)
        << lines[1];
}

TEST_F(AuditLogTest, RefusesWhileTheFolderIsGoneAndSaysSoOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows does not remove a folder whose file the trail holds open";
#endif
    const fs::path inner = folder / "trail";
    fs::create_directory(inner);
    file = inner / "audit.log";
    AuditLog log = make(1 << 20, 1);
    log.open();
    fs::remove_all(inner);
    EXPECT_FALSE(log.append(AuditRecord("write")));
    EXPECT_FALSE(log.append(AuditRecord("write")));
    fs::create_directory(inner);
    EXPECT_TRUE(log.append(AuditRecord("write")));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find("cannot be written"), std::string::npos);
    EXPECT_NE(logged[1].find("is written again"), std::string::npos);
}

TEST(AuditTime, IsRfc3339WithMilliseconds) {
    using namespace std::chrono;
    const sys_time<milliseconds> time = sys_days(2026y / 12 / 15) + 2h + 7min + 9s + 123ms;
    EXPECT_EQ(rfc3339Milliseconds(time), "2026-12-15T02:07:09.123Z");
}

struct SettingsError {
    const char* name;
    std::string json;
    std::string message;
    std::uint32_t line;
};

class AuditLogSettingsTest : public testing::TestWithParam<SettingsError> {};

TEST_P(AuditLogSettingsTest, IsReportedWithItsTextAndPlace) {
    const std::string& json = GetParam().json;
    korvane::utils::io::MemoryInputStream<char> stream(json.data(), json.data() + json.size(),
                                                       "config");
    korvane::utils::json::decoder::Document document(stream);
    try {
        loadAuditLogSettings(document.read());
        FAIL() << "accepted";
    } catch (const korvane::utils::json::decoder::Exception& error) {
        EXPECT_EQ(error.message(), GetParam().message);
        EXPECT_EQ(error.location().line, GetParam().line);
    }
}

// An absolute path on the platform the tests run on.
#ifdef _WIN32
const std::string kRoot = "C:";
#else
const std::string kRoot;
#endif

const std::string kFileError =
    "audit log file path of web service server must be the absolute path of a file";

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditLogSettingsTest,
    testing::Values(
        SettingsError{"NoFile", "\n{\"keep\": 3}",
                      "missing audit log file path in web service server", 2},
        SettingsError{"RelativeFile", "{\"file\":\n\"audit.log\"}", kFileError, 2},
        SettingsError{"Folder", "{\"file\":\n\"" + kRoot + "/var/log/\"}", kFileError, 2},
        SettingsError{"TinyMaxBytes", "{\"file\": \"" + kRoot + "/a.log\", \"maxBytes\":\n100}",
                      "\"maxBytes\" of web service server audit log must be a whole number from "
                      "4096 to 1099511627776",
                      2},
        SettingsError{"KeepNone", "{\"file\": \"" + kRoot + "/a.log\", \"keep\":\n0}",
                      "\"keep\" of web service server audit log must be a whole number from 1 to "
                      "1000",
                      2},
        SettingsError{"KeepFraction", "{\"file\": \"" + kRoot + "/a.log\", \"keep\":\n1.5}",
                      "\"keep\" of web service server audit log must be a whole number from 1 to "
                      "1000",
                      2},
        SettingsError{"UnknownMember", "{\"file\": \"" + kRoot + "/a.log\",\n\"rotate\": true}",
                      "unknown parameter \"rotate\"", 2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvane::plugins::webService::test
