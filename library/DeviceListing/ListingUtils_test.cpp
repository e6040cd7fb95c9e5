#include "DeviceListing/ListingUtils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testsupport/LogCapture.h"

using ovra::qel::EscapeJson;
using ovra::qel::TimeToIsoString;

TEST(EscapeJson, EscapesAndAlwaysGivesValidJson) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b", "a\\/b"},
        {"\b\t\n\f\r\"\\", "\\b\\t\\n\\f\\r\\\"\\\\"},
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},       // valid UTF-8 is kept
        {std::string("\x01", 1), "\\u0001"},  // other control bytes would make invalid JSON
        {"bad\xFF\xFEname", "bad\xEF\xBF\xBD\xEF\xBF\xBDname"},
        {"cut\xC3", "cut\xEF\xBF\xBD"},                            // truncated sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(EscapeJson(in), out);
        EXPECT_NO_THROW(nlohmann::json::parse("\"" + EscapeJson(in) + "\"")) << in;
    }
}

TEST(TimeToIsoString, LocalTimeWithOffset) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(TimeToIsoString(0), "1970-01-01T00:00:00+0000");
    setenv("TZ", "XST-1", 1);
    tzset();
    EXPECT_EQ(TimeToIsoString(1709644029), "2024-03-05T14:07:09+0100");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ReplaceWord, ReplacesWithoutOverlap) {
    struct Case {
        const char *text, *word, *replacement, *expected;
    } cases[] = {
        {"a\"b\"c", "\"", "", "abc"},
        {"\"\"\"", "\"", "", ""},
        {"abc", "x", "y", "abc"},
        {"aaa", "aa", "b", "ba"},
        {"one two", "two", "three", "one three"},
        {"abc", "", "y", "abc"},
    };
    for (const auto& c : cases) {
        char* r = replaceWord(c.text, c.word, c.replacement);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.expected) << c.text;
        free(r);
    }
}

namespace {
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(Redirect, OutputGoesToTheFileAndComesBack) {
    char outer[] = "/tmp/redirect-outerXXXXXX";
    const int fd = mkstemp(outer);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string inner = std::string(outer) + ".inner";

    // Point stdout at a file of our own so the test can see where output lands.
    fflush(stdout);
    const int original = dup(fileno(stdout));
    ASSERT_TRUE(freopen(outer, "w", stdout));

    std::printf("before;");
    ASSERT_NE(switchStdout(inner.c_str()), nullptr);
    std::printf("inside;");
    EXPECT_EQ(switchStdout("/nonexistent-dir/x.txt"), nullptr);  // refused: output stays where it is
    std::printf("still inside;");
    revertStdout();
    std::printf("after;");
    EXPECT_EQ(revertStdout(), -1);  // nothing left to revert
    std::printf("end");
    fflush(stdout);

    dup2(original, fileno(stdout));
    close(original);
    clearerr(stdout);

    EXPECT_EQ(readFile(inner), "inside;still inside;");
    EXPECT_EQ(readFile(outer), "before;after;end");
    std::remove(inner.c_str());
    std::remove(outer);
}

TEST(Redirect, DoesNotFollowAPlantedLink) {
    char target[] = "/tmp/redirect-targetXXXXXX";
    const int fd = mkstemp(target);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    const std::string link = std::string(target) + ".link";
    ASSERT_EQ(symlink(target, link.c_str()), 0);
    EXPECT_EQ(switchStderr(link.c_str()), nullptr);
    EXPECT_EQ(readFile(target), "keep");
    std::remove(link.c_str());
    std::remove(target);
}

namespace {
// Points the engine's runtime lookup at another folder for one test.
class RuntimeDir {
public:
    explicit RuntimeDir(const std::string& dir) {
        const char* old = std::getenv("NDI_RUNTIME_DIR_V6");
        had_ = old != nullptr;
        if (old) saved_ = old;
        setenv("NDI_RUNTIME_DIR_V6", dir.c_str(), 1);
    }
    ~RuntimeDir() {
        if (had_)
            setenv("NDI_RUNTIME_DIR_V6", saved_.c_str(), 1);
        else
            unsetenv("NDI_RUNTIME_DIR_V6");
    }

private:
    bool had_ = false;
    std::string saved_;
};
}  // namespace

TEST(NdiCheck, FindsTheRuntimeAndKeepsTheLastFiveCharactersOfItsVersion) {
    ASSERT_NE(std::getenv("NDI_RUNTIME_DIR_V6"), nullptr);
    ovra::qel::test::LogCapture log;
    std::string version = "unset";
    EXPECT_TRUE(checkLibraryNdiAvailable(&version));
    EXPECT_EQ(version, "6.0.0");
    EXPECT_TRUE(log.contains("NDI is available (QEL NDI runtime double 6.0.0)"));
    EXPECT_TRUE(checkLibraryNdiAvailable(nullptr));
}

TEST(NdiCheck, MissingOrForeignRuntimeIsUnavailableAndLeavesTheVersion) {
    char dir[] = "/tmp/ndi-checkXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ovra::qel::test::LogCapture log;
    std::string version = "kept";
    {
        RuntimeDir runtime(dir);
        EXPECT_FALSE(checkLibraryNdiAvailable(&version));
        EXPECT_TRUE(log.contains("NDI is unavailable : "));
        // A shared library of another interface under the runtime's name is refused, not called.
        const std::string fake = std::string(dir) + "/libndi.so";
        ASSERT_EQ(symlink("/lib/x86_64-linux-gnu/libz.so.1", fake.c_str()), 0);
        EXPECT_FALSE(checkLibraryNdiAvailable(&version));
        std::remove(fake.c_str());
    }
    EXPECT_EQ(version, "kept");
    rmdir(dir);
}
