/*
 * Checks reading files whole, the text and codes of file errors, and the buffering of output
 * streams. File tests write their input into a temporary folder, read it back through korvane's
 * file classes and compare the content or the exception.
 */
#include "support/TemporaryFolder.hpp"
#include "utils_json_fixtures.hpp"

#include <korvane/utils/io/file.hpp>
#include <korvane/utils/json/decoder.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

using namespace korvane::utils;

// Gives each test a folder of its own, made before it and deleted with its contents after it.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override { dir_ = korvane::test::makeTemporaryFolder("korvane-utils-test-"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is returned. Binary mode keeps newline bytes unchanged.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path dir_;
};

using FileTest = TempDir;

TEST_F(FileTest, ReadsWholeFilesOfAnySize) {
    // The bytes run through all 256 values, including zero and line ends, so truncation or
    // translation would show.
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    for (const std::string& content : {std::string(), std::string("key"), big}) {
        const auto path = write("data", content);
        EXPECT_EQ(io::File(path, io::File::kRead).readAll(), content);
    }
}

// The standard error categories are objects of the C++ run time, and the host's library may carry
// a run time of its own (as zig's libraries on Windows do): compared by name and value.
void expectGenericError(const std::error_code& code, std::errc expected) {
    EXPECT_STREQ(code.category().name(), "generic");
    EXPECT_EQ(code.value(), static_cast<int>(expected));
}

TEST_F(FileTest, ErrorsNameThePathAndTheReason) {
    const auto missing = dir_ / "missing.pem";
    try {
        io::File(missing, io::File::kRead);
        FAIL();
    } catch (const std::system_error& error) {
        expectGenericError(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(error.what()),
                  "cannot open file \"" + missing.string() + "\": No such file or directory");
    }
    try {
        // Opening and reading share one try block, so the error may come from either step.
        io::File(dir_, io::File::kRead).readAll();
        FAIL();
    } catch (const std::system_error& error) {
        expectGenericError(error.code(), std::errc::is_a_directory);
        EXPECT_NE(std::string(error.what()).find(dir_.string()), std::string::npos);
    }
}

TEST_F(FileTest, FileStreamsNameTheFileInDecoderErrors) {
    // The broken literal stands on the third line, the number the message must give after the
    // path.
    const auto path = write("model.json", "{\n  \"elements\": {\n    \"a\": tru\n  }\n}\n");
    io::FileInputStream in(path);
    try {
        korvane::test::walkAll(in);
        FAIL();
    } catch (const json::decoder::Exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  path.string() + " (line 3): invalid literal, expected true, false or null");
    }
}

TEST(OutputStream, WritesThroughFullBuffersAndLargeBlocks) {
    // Blocks of 0 to 49 characters meet buffers smaller and larger than themselves.
    for (std::size_t size : {1, 3, 64}) {
        korvane::test::SmallBufferOutputStream out(size);
        std::string expected;
        for (int i = 0; i < 50; ++i) {
            const std::string block(static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
            out.write(block);
            out.put('|');
            expected += block + '|';
        }
        EXPECT_EQ(out.text(), expected);
    }
}

} // namespace
