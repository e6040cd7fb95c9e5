#include "DeviceListing/ListingUtils.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/ndi-interface/ndiloader.h"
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

// Sets one environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The check run in a copy of this program started anew with `folder` on the loader's path (the loader reads
// LD_LIBRARY_PATH only when a process starts); NDI_RUNTIME_DIR_V6 still names the runtime's folder. Expected: its
// answer (also without a version to fill), the version it leaves in a text that held "kept", and a text its log holds.
void expectCheckWithLibraryPath(const std::string& folder, bool available, const std::string& version,
                                const std::string& logged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is executed afresh, not forked
    const ScopedEnv path("LD_LIBRARY_PATH", folder);
    EXPECT_EXIT(
        {
            ovra::qel::test::LogCapture log;
            std::string v = "kept";
            const bool answer = checkLibraryNdiAvailable(&v);
            const bool same = checkLibraryNdiAvailable(nullptr) == available;
            std::exit(answer == available && same && v == version && log.contains(logged) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A folder holding a foreign shared library under the runtime's file name. The test makes it; the process a death
// test starts runs the test again from its beginning and is handed the same folder through the environment.
class ForeignRuntimeFolder {
public:
    ForeignRuntimeFolder() {
        if (const char* inherited = std::getenv(kVariable)) {
            path_ = inherited;
            return;
        }
        char dir[] = "/tmp/ndi-checkXXXXXX";
        if (!mkdtemp(dir)) return;
        path_ = dir;
        owner_ = true;
        EXPECT_EQ(symlink("/lib/x86_64-linux-gnu/libz.so.1", library().c_str()), 0);
        setenv(kVariable, dir, 1);
    }
    ~ForeignRuntimeFolder() {
        if (!owner_) return;
        unsetenv(kVariable);
        std::remove(library().c_str());
        rmdir(path_.c_str());
    }
    ForeignRuntimeFolder(const ForeignRuntimeFolder&) = delete;
    ForeignRuntimeFolder& operator=(const ForeignRuntimeFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    static constexpr const char* kVariable = "QEL_TEST_FOREIGN_NDI_FOLDER";
    std::string library() const { return path_ + "/" QEL_NDI_RUNTIME_LIBRARY; }
    std::string path_;
    bool owner_ = false;
};

}  // namespace

// The runtime's folder in NDI_RUNTIME_DIR_V6 is the elements' rule, not the check's: a runtime the loader cannot find
// by its file name is unavailable, even with a copy of it loaded from that folder in this process.
TEST(NdiCheck, RuntimeOnlyInTheElementsFolderIsUnavailable) {
    const char* dir = std::getenv("NDI_RUNTIME_DIR_V6");
    ASSERT_NE(dir, nullptr);
    const char* path = std::getenv("LD_LIBRARY_PATH");
    ASSERT_TRUE(!path || std::string(path).find(dir) == std::string::npos) << path;
    std::string error;
    void* loaded = ovra::qel::ndi::openRuntimeLibrary(ovra::qel::ndi::runtimeLibraryPath(), &error);
    ASSERT_NE(loaded, nullptr) << error;

    ovra::qel::test::LogCapture log;
    std::string version = "kept";
    EXPECT_FALSE(checkLibraryNdiAvailable(&version));
    EXPECT_EQ(version, "kept");
    EXPECT_TRUE(log.contains("NDI is unavailable : "));
    dlclose(loaded);
}

// On the loader's path the runtime is found by its file name and the last five characters of its version are kept.
TEST(NdiCheck, FindsTheRuntimeOnTheLoadersPath) {
    const char* runtimeDir = std::getenv("NDI_RUNTIME_DIR_V6");
    ASSERT_NE(runtimeDir, nullptr);
    expectCheckWithLibraryPath(runtimeDir, true, "6.0.0", "NDI is available (QEL NDI runtime double 6.0.0)");
}

// A shared library of another interface under the runtime's file name on the loader's path is refused, not called,
// and leaves the version; the runtime in NDI_RUNTIME_DIR_V6 does not stand in for it.
TEST(NdiCheck, ForeignLibraryUnderTheRuntimesNameIsUnavailable) {
    const ForeignRuntimeFolder folder;
    ASSERT_FALSE(folder.path().empty());
    expectCheckWithLibraryPath(folder.path(), false, "kept", "not a runtime of the expected interface");
}
