/*
 * Tests the console logger by capturing its lines and comparing them with expected text. The cases
 * cover which levels pass the process-wide gate and how a line is laid out: time stamp,
 * three-letter level tag, message, then key=value fields sorted by key with the error first. They
 * also cover value quoting and rendering, colour escapes, derived loggers and level parsing.
 * Further cases check local-time stamps, lines that stay whole under concurrent writes, the root
 * logger built by NewLogger, and Fatal's exit status. Most cases share the LogTest fixture: its
 * Capture writer stores each line, and Body strips the time stamp so expectations do not depend on
 * the clock.
 */
#include "internal/log/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/errors/quote.h"
#include "internal/log/buildinfo.h"

namespace kesh::log {
namespace {

// A Writer that keeps every line it receives, in order; the mutex lets several threads call Write
// at once, and lines() and last() return copies taken under the lock.
class Capture : public Writer {
public:
    void Write(std::string_view line) override {
        std::lock_guard lk(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard lk(mutex_);
        return lines_;
    }
    // With nothing written yet this gives an empty string, so a missing line fails the comparison
    // instead of indexing an empty vector.
    std::string last() {
        std::lock_guard lk(mutex_);
        return lines_.empty() ? "" : lines_.back();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The line without its time stamp (the first word).
std::string Body(const std::string& line) { return line.substr(line.find(' ') + 1); }

class LogTest : public ::testing::Test {
protected:
    // The global level is shared by every logger, so it is reset to the lowest gate (Trace) before
    // and after each test; a test that raises it cannot hide lines in the next one.
    void SetUp() override { SetGlobalLevel(Level::Trace); }
    void TearDown() override { SetGlobalLevel(Level::Trace); }
    std::shared_ptr<Capture> out = std::make_shared<Capture>();
    // Two context fields, app_env=dev and git_commit with an empty value, appear in every expected
    // body below, sorted among the caller's keys.
    Logger logger = NewConsoleLogger(out, false, {"app_env", "dev", "git_commit", ""});
};

TEST_F(LogTest, LevelGating) {
    struct Case {
        Level global;
        std::vector<std::string> tags;
    };
    // Each case lists the tags that pass at that global level, in the order written; Warn lets
    // through only WRN and ERR, and Disabled lets nothing through.
    const Case cases[] = {
        {Level::Error, {"ERR"}},
        {Level::Trace, {"TRC", "DBG", "INF", "WRN", "ERR"}},
        {Level::Warn, {"WRN", "ERR"}},
        {Level::Disabled, {}},
    };
    for (const Case& c : cases) {
        auto capture = std::make_shared<Capture>();
        // A fresh writer and logger for each case, so lines of earlier cases are not counted; this
        // logger has no context fields.
        const Logger l = NewConsoleLogger(capture, false);
        SetGlobalLevel(c.global);
        l.Trace("t");
        l.Debug("d");
        l.Info("i");
        l.Warn(errors::Error{}, "w");
        l.Error(errors::Error{}, "e");
        std::vector<std::string> tags;
        // The tag is the first three characters after the time stamp.
        for (const std::string& line : capture->lines()) tags.push_back(Body(line).substr(0, 3));
        EXPECT_EQ(tags, c.tags) << "global level " << static_cast<int>(c.global);
    }
}

TEST_F(LogTest, LineLayoutFieldsAndKeyValueRules) {
    struct Case {
        const char* name;
        std::function<void(const Logger&)> write;
        std::string want;  // without the time stamp
    };
    const errors::Error boom = errors::New("open failed: no such file");
    // Laid out by hand: one case a row.
    // clang-format off
    const Case cases[] = {
        {"error first, then sorted fields",
         [&](const Logger& l) { l.Error(boom, "Failed", {"zeta", 1, "alpha", true}); },
         "ERR Failed error=\"open failed: no such file\" alpha=true app_env=dev git_commit= zeta=1\n"},
        {"absent error adds no field", [&](const Logger& l) { l.Error(errors::Error{}, "x"); },
         "ERR x app_env=dev git_commit=\n"},
        {"odd count drops every pair", [&](const Logger& l) { l.Info("m", {"a", 1, "b"}); },
         "INF m app_env=dev git_commit=\n"},
        {"a key that is not text drops every pair", [&](const Logger& l) { l.Info("m", {"a", 1, 2, "v"}); },
         "INF m app_env=dev git_commit=\n"},
        {"duplicate key keeps the last value", [&](const Logger& l) { l.Info("m", {"k", "first", "k", "last"}); },
         "INF m app_env=dev git_commit= k=last\n"},
        {"a pair overrides a context field", [&](const Logger& l) { l.Info("m", {"app_env", "prod"}); },
         "INF m app_env=prod git_commit=\n"},
        {"the line's own parts win over pairs of their names",
         [&](const Logger& l) { l.Info("m", {"message", "x", "time", 0, "level", "debug", "k", 1}); },
         "INF m app_env=dev git_commit= k=1\n"},
        {"empty message is left out", [&](const Logger& l) { l.Debug("", {"n", -3}); },
         "DBG app_env=dev git_commit= n=-3\n"},
        {"values of every kind",
         [&](const Logger& l) {
             // The largest uint64 is printed in full; the nested record's keys come out sorted
             // ("a" before "b") with <, & and > escaped; an error value is quoted because its text
             // holds a space.
             l.Info("v", {"null", nullptr, "u", uint64_t{18446744073709551615u}, "d", 1.5, "rec",
                          nlohmann::json{{"b", "<&>"}, {"a", 1}}, "err", errors::New("x y")});
         },
         "INF v app_env=dev d=1.5 err=\"x y\" git_commit= null=null rec={\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"} "
         "u=18446744073709551615\n"},
        {"a record in field order of its JSON form",
         [&](const Logger& l) { l.Info("view", {"device", domain::Device{"linux", "amd64"}}); },
         "INF view app_env=dev device={\"Architecture\":\"amd64\",\"Os\":\"linux\"} git_commit=\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // All cases share one logger in one loop, so the trace names the failing case.
        SCOPED_TRACE(c.name);
        c.write(logger);
        // Each case writes exactly one line, so the last line is that case's line.
        EXPECT_EQ(Body(out->last()), c.want);
    }
}

TEST_F(LogTest, TextValuesAreQuotedOnlyWhenNeeded) {
    // Each value paired with its expected rendering after "v=": quoted when it holds a space, a
    // quote, a tab or a non-ASCII byte; an empty value stays empty and the line ends in "v=".
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a b", R"("a b")"},
        {"a\"b", R"("a\"b")"},
        {"tab\t", R"("tab\t")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},  // invalid UTF-8 is replaced, never thrown
        {"", ""},
    };
    for (const auto& [value, want] : cases) {
        logger.Info("q", {"v", value});
        const std::string body = Body(out->last());
        // "v" sorts after app_env and git_commit, so everything after " v=" is the value and the
        // newline.
        EXPECT_EQ(body.substr(body.find(" v=") + 3), want + "\n");
    }
    // A record holding invalid UTF-8 (a window name) is written too.
    domain::SlideShowView view;
    // The byte \xff is not valid UTF-8, so the record's JSON form has to replace it.
    view.WindowName = "deck\xff";
    logger.Info("view", {"view", view});
    // The record is still written, with the bad byte replaced inside the JSON text instead of the
    // serialisation failing.
    EXPECT_NE(out->last().find("\"WindowName\":\"deck\xef\xbf\xbd\""), std::string::npos) << out->last();
}

TEST_F(LogTest, WithDerivesWithoutChangingTheParent) {
    // With returns a new logger holding the parent's fields plus the new pair.
    const Logger child = logger.With({"layer", "repository_darwin"});
    child.Info("c");
    EXPECT_EQ(Body(out->last()), "INF c app_env=dev git_commit= layer=repository_darwin\n");
    logger.Info("p");
    EXPECT_EQ(Body(out->last()), "INF p app_env=dev git_commit=\n");
    // A lone key is an odd count, so With adds nothing, the same rule as for a line's pairs.
    const Logger bad = logger.With({"layer"});
    bad.Info("b");
    EXPECT_EQ(Body(out->last()), "INF b app_env=dev git_commit=\n");
}

TEST_F(LogTest, ColoursOnlyWhenAskedFor) {
    auto capture = std::make_shared<Capture>();
    const Logger coloured = NewConsoleLogger(capture, true);
    coloured.Error(errors::New("bad"), "Failed", {"k", "v"});
    coloured.Debug("quiet");
    const auto lines = capture->lines();
    ASSERT_EQ(lines.size(), 2u);
    // Expected layout: a grey time stamp, a red ERR, a bold message, cyan key names, the error
    // value in red bold, and other values plain.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("\x1b\\[90m[^\x1b]+\x1b\\[0m \x1b\\[31mERR\x1b\\[0m \x1b\\[1mFailed\x1b\\[0m "
                             "\x1b\\[36merror=\x1b\\[0m\x1b\\[31m\x1b\\[1mbad\x1b\\[0m\x1b\\[0m "
                             "\x1b\\[36mk=\x1b\\[0mv\n")))
        << lines[0];
    // Debug lines get neither a coloured tag nor a bold message.
    EXPECT_NE(lines[1].find(" DBG quiet\n"), std::string::npos) << lines[1];  // no colour for debug, message plain

    logger.Error(errors::New("bad"), "Failed");
    // The fixture logger was built with colours off, so no escape byte is written.
    EXPECT_EQ(out->last().find('\x1b'), std::string::npos);

    // Console colours: only "dev", not with NO_COLOR set and not empty or TERM=dumb; a terminal is not asked for.
    setenv("NO_COLOR", "", 1);
    // TERM is fixed first, so in the checks below only the environment name and NO_COLOR vary.
    setenv("TERM", "xterm", 1);
    EXPECT_TRUE(ConsoleColors("dev"));
    EXPECT_FALSE(ConsoleColors("prod"));
    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(ConsoleColors("dev"));
    unsetenv("NO_COLOR");
    EXPECT_TRUE(ConsoleColors("dev"));
    setenv("TERM", "dumb", 1);
    EXPECT_FALSE(ConsoleColors("dev"));
    // TERM=dumb is still set here, and ColorsAllowed refuses colour as well.
    EXPECT_FALSE(ColorsAllowed());
}

TEST_F(LogTest, SetLogLevelAndIsDisabled) {
    // Success returns an error that tests false; "WARN" and "disabled" below are both accepted
    // whatever their case.
    EXPECT_FALSE(logger.SetLogLevel("WARN"));
    EXPECT_EQ(GlobalLevel(), Level::Warn);
    // An unknown name leaves the level unchanged, and the error quotes the input.
    const errors::Error err = logger.SetLogLevel("loud");
    EXPECT_TRUE(err);
    EXPECT_EQ(err.message(), "unknown log level: \"loud\"");
    EXPECT_EQ(GlobalLevel(), Level::Warn);
    EXPECT_FALSE(logger.SetLogLevel("disabled"));
    // IsDisabled asks whether the logger has an output, not whether the level lets lines through.
    EXPECT_FALSE(logger.IsDisabled());  // the process level plays no part
    // A default-constructed Logger has no writer.
    EXPECT_TRUE(Logger().IsDisabled());
    Logger().Error(errors::New("x"), "nowhere");  // a logger without output writes nothing and does not fail
}

TEST_F(LogTest, TimeStampInLocalTime) {
    // UTC stamps end in Z; Paris stamps carry +01:00 or +02:00 depending on daylight saving, so
    // both are accepted.
    const std::regex utc("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INF t app_env=dev git_commit=\n$");
    const std::regex paris("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+0[12]:00 INF t app_env=dev git_commit=\n$");
    setenv("TZ", "UTC", 1);
    // tzset makes the C library read TZ again, so the next stamp uses the new zone.
    tzset();
    logger.Info("t");
    EXPECT_TRUE(std::regex_match(out->last(), utc)) << out->last();
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    logger.Info("t");
    EXPECT_TRUE(std::regex_match(out->last(), paris)) << out->last();
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
    // Real descriptor: every line must arrive whole through one write each.
    char path[] = "/tmp/kesh-log-XXXXXX";
    // mkstemp replaces XXXXXX with a unique name and opens the file.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The lines are about 280 bytes each and come from 16 threads, so they would interleave in the
    // file if any line took more than one write.
    const Logger l = NewConsoleLogger(FdWriter(fd), false, {"layer", "test"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) l.Info("line", {"thread", t, "i", i, "pad", std::string(200, 'x')});
        });
    }
    for (auto& th : threads) th.join();
    close(fd);
    FILE* f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    // Fields in sorted key order: i, layer, pad, thread.
    const std::regex whole("^\\S+ INF line i=\\d+ layer=test pad=x{200} thread=\\d+\n$");
    // The buffer is larger than any line, so each fgets call returns exactly one line.
    char buf[1024];
    int count = 0;
    while (fgets(buf, sizeof buf, f)) {
        ++count;
        ASSERT_TRUE(std::regex_match(buf, whole)) << buf;
    }
    fclose(f);
    unlink(path);
    // 16 threads × 1000 lines = 16000; fewer would mean lines were lost or merged.
    EXPECT_EQ(count, 16000);
}

// The root logger is built once per process: each case runs in a child of its own whose standard output is a file.
[[noreturn]] void LogThroughTheRootLogger(const std::string& file, const char* noColor, bool verbose) {
    // Standard output is pointed at the file, so whatever the root logger writes there lands in
    // it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    if (noColor) {
        setenv("NO_COLOR", noColor, 1);
    } else {
        unsetenv("NO_COLOR");
    }
    // TERM is fixed, so only NO_COLOR decides whether colours are used.
    setenv("TERM", "xterm", 1);
    const Logger root = NewLogger("dev", verbose);
    root.Info("started");
    root.Error(errors::New("bad"), "Failed");
    ::_exit(0);
}

TEST(RootLoggerDeathTest, CarriesTheBuildFieldsAndKeepsColoursInAFile) {
    // The threadsafe style re-runs the test binary for each child, which then builds its root
    // logger from scratch.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each child runs this test again from its start: the file's name reaches it through the environment.
    if (!std::getenv("KESH_ROOT_LOG_FILE")) {
        // Only the first run sets the name; each child inherits it through the environment and so
        // writes the file the parent reads.
        setenv("KESH_ROOT_LOG_FILE", (::testing::TempDir() + "kesh-root-log-" + std::to_string(::getpid())).c_str(), 1);
    }
    const std::string file = std::getenv("KESH_ROOT_LOG_FILE");
    const auto output = [&] {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };

    // Without --verbose only the error line, its fields in this order after the error.
    EXPECT_EXIT(LogThroughTheRootLogger(file, "1", false), ::testing::ExitedWithCode(0), "");
    std::smatch m;
    const std::string plain = output();
    // The error "bad" stays unquoted, and the build fields git_commit and toolchain_version follow
    // app_env in sorted order.
    ASSERT_TRUE(std::regex_match(
        plain, m, std::regex("\\S+ ERR Failed error=bad app_env=dev git_commit=(\\S*) toolchain_version=(.+)\n")))
        << plain;
    EXPECT_EQ(m[1], GitCommit());
    // A toolchain version holding spaces is written quoted, so both forms are accepted.
    EXPECT_TRUE(m[2] == ToolchainVersion() || m[2] == errors::Quote(ToolchainVersion())) << m[2];

    // The file is no terminal, and the lines keep their colours; with --verbose the info line comes too.
    EXPECT_EXIT(LogThroughTheRootLogger(file, nullptr, true), ::testing::ExitedWithCode(0), "");
    // NO_COLOR is unset and TERM is xterm, so colours are written even though the output is a
    // file.
    const std::string coloured = output();
    EXPECT_NE(coloured.find("\x1b[32mINF\x1b[0m \x1b[1mstarted\x1b[0m "), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b[31mERR\x1b[0m \x1b[1mFailed\x1b[0m "), std::string::npos) << coloured;
    EXPECT_NE(coloured.find(" \x1b[36mapp_env=\x1b[0mdev "), std::string::npos) << coloured;
    ::unlink(file.c_str());
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The logger writes to standard error, which is the stream EXPECT_EXIT matches its pattern
    // against.
    const Logger l = NewConsoleLogger(FdWriter(STDERR_FILENO), false);
    EXPECT_EXIT(l.Fatal(errors::New("gone"), "stopping"), ::testing::ExitedWithCode(1), "FTL stopping error=gone");
    // With the level Disabled, Fatal writes nothing (the empty pattern "^$") but still exits with
    // status 1.
    EXPECT_EXIT(
        {
            SetGlobalLevel(Level::Disabled);
            l.Fatal(errors::New("gone"), "silent");
        },
        ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace kesh::log
