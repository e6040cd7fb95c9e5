/*
 * Table tests for the two path rules, run inside a temporary directory that is made per process
 * and becomes the working directory. The fixture creates files with accepted, wrong-case, trailing
 * and missing extensions, plus a directory named like a deck. SetUp switches the working directory
 * and TearDown restores it before deleting the tree, so relative inputs resolve only against the
 * fixture.
 */
#include "internal/command/path.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kesh::command {
namespace {

namespace fs = std::filesystem;

class PathRules : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps two runs of the test binary from sharing one directory.
        dir_ = fs::temp_directory_path() / ("kesh-path-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "d.pptx");
        for (const char* name : {"deck.pptx", "old.ppt", "CAPS.PPTX", "x.pptx.bak", "noext", "deck.key"}) {
            std::ofstream(dir_ / name) << "x";
        }
        old_ = fs::current_path();
        // The change of directory comes after the files exist; every relative case, and the
        // expected cwd in SanitizeTable, depends on it.
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_;
};

TEST_F(PathRules, ValidateTable) {
    struct Case {
        std::vector<std::string> args;
        errors::Error sentinel;  // absent: no error expected unless text is set
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"deck.pptx"}, {}, ""},
        {{"old.ppt"}, {}, ""},
        {{"CAPS.PPTX"}, errors::ErrFileExtUnsupported, ""},
        {{"x.pptx.bak"}, errors::ErrFileExtUnsupported, ""},
        {{"noext"}, errors::ErrFileExtUnsupported, ""},
        {{"deck.key"}, errors::ErrFileExtUnsupported, ""},
        {{"d.pptx"}, errors::ErrIsDirectory, ""},
        {{"missing.pptx"}, errors::ErrFileNotFound, ""},
        {{}, {}, "exactly 1 argument is required"},
        {{"deck.pptx", "old.ppt"}, {}, "exactly 1 argument is required"},
        // A file where a folder is expected is not "missing": the stat failure itself is reported.
        {{"deck.pptx/inner.pptx"}, {}, "error checking file \"deck.pptx/inner.pptx\": stat deck.pptx/inner.pptx: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        const errors::Error err = ValidatePPTFilePath(c.args);
        // Sentinel cases match through errors::Is, so a wrapped sentinel still passes.
        if (c.sentinel) {
            EXPECT_TRUE(errors::Is(err, c.sentinel)) << err.message();
        } else if (!c.text.empty()) {
            // Only a prefix is compared, because the end of the stat message is the system's
            // strerror text.
            EXPECT_EQ(err.message().substr(0, c.text.size()), c.text);
        } else {
            EXPECT_FALSE(err) << err.message();
        }
    }
}

TEST_F(PathRules, SanitizeTable) {
    // Read after SetUp, so this is the temporary directory that relative inputs are expected to
    // start with.
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::string in, out, error;
    };
    const std::vector<Case> cases = {
        {"", "", "file path cannot be empty"},
        {"deck.pptx", cwd + "/deck.pptx", ""},
        {"a/../deck.pptx", cwd + "/deck.pptx", ""},
        {"./a/./b/", cwd + "/a/b", ""},
        {"/a/b/", "/a/b", ""},
        {"/a/b/.", "/a/b", ""},
        {"/a/b/..", "/a", ""},
        {"//a//b", "/a/b", ""},
        {"/..", "/", ""},
        {"/", "/", ""},
        {"//", "/", ""},
        {"/tmp/a\".pptx", "/tmp/a\".pptx", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Failing cases expect an empty path, and successful ones expect the empty message of a
        // default Error.
        auto [out, err] = SanitizeFilePath(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err.message(), c.error);
    }
}

}  // namespace
}  // namespace kesh::command
