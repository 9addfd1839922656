/*
 * Checks the path helpers against a shared table of texts and, for decoding, against the real file
 * system. Each row holds the expected answer under both rule sets, so both rule functions are
 * tested on any platform, while isAbsolutePath is compared only with the column for the platform
 * being built.
 */
#include "platform/Paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace korvane::plugins::webService {
namespace {

struct RuleCase {
    std::string text;
    bool windows; // absolute by Windows' rules
    bool posix;   // absolute by POSIX rules
};

// By Windows' rules a drive needs a separator after its colon, so C:a.pem is not absolute, and
// \\server needs a share after it. //server/share/a.pem passes both rules because POSIX asks only
// for a leading slash.
const std::vector<RuleCase> kRuleCases{
    {"C:\\keys\\a.pem", true, false},
    {"C:/keys/a.pem", true, false},
    {"z:\\", true, false},
    {"\\\\server\\share\\a.pem", true, false},
    {"//server/share/a.pem", true, true},
    {"\\\\?\\C:\\a.pem", true, false},
    {"\\\\.\\pipe\\keys", true, false},
    {"C:a.pem", false, false},
    {"C:", false, false},
    {"1:\\a.pem", false, false},
    {"\\keys\\a.pem", false, false},
    {"\\\\server", false, false},
    {"\\\\\\server\\a.pem", false, false},
    {"a.pem", false, false},
    {"keys/a.pem", false, false},
    {"", false, false},
    {"/etc/keys/a.pem", false, true},
};

TEST(Paths, AbsoluteByWindowsAndPosixRules) {
    for (const RuleCase& c : kRuleCases) {
        EXPECT_EQ(windowsIsAbsolute(c.text), c.windows) << c.text;
        EXPECT_EQ(posixIsAbsolute(c.text), c.posix) << c.text;
    }
}

TEST(Paths, IsAbsolutePathFollowsThePlatformsRule) {
#ifdef _WIN32
    const auto rule = [](const RuleCase& c) { return c.windows; };
#else
    const auto rule = [](const RuleCase& c) { return c.posix; };
#endif
    for (const RuleCase& c : kRuleCases)
        EXPECT_EQ(isAbsolutePath(pathFromUtf8(c.text)), rule(c)) << c.text;
}

// UTF-8 text is decoded as UTF-8, not in the platform's narrow code page, and a file made through
// such a path carries that name in the file system.
TEST(Paths, Utf8TextNamesTheSameFile) {
    // Covers characters of two, three and four UTF-8 bytes; the last becomes a surrogate pair in
    // UTF-16.
    const std::string text = "Schl\xC3\xBCssel-\xE2\x82\xAC-\xF0\x9F\x94\x91";
    EXPECT_EQ(pathFromUtf8(text).u16string(), u"Schl\u00FCssel-\u20AC-\U0001F511");
    EXPECT_EQ(utf8Text(pathFromUtf8(text)), text);

    // The random suffix keeps concurrent or repeated runs from sharing a folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        pathFromUtf8(text + std::to_string(std::random_device{}()));
    std::filesystem::create_directory(folder);
    // The temporary stream closes at the end of this statement, so the file is no longer open when
    // the folder is removed.
    std::ofstream(folder / pathFromUtf8("\xC3\xBC.pem")) << "key";
    std::vector<std::u16string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().u16string());
    std::filesystem::remove_all(folder);
    EXPECT_EQ(names, std::vector<std::u16string>{u"\u00FC.pem"});
}

} // namespace
} // namespace korvane::plugins::webService
