/*
 * Unit tests for the engine helpers. The version and display tests drive the simulated platform
 * through sim::update, or set a shell command that the version check runs through popen. The
 * VersionCheck fixture restores both after each test, so later tests see the platform's default
 * answer.
 */
#include "utils/EngineUtils.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/sim/SimPlatform.h"

using namespace ovra::qel;

// The rows cover stoi's leniency, where " 30/1" with a leading blank and "30abc" with trailing
// text are accepted. They also cover zero parts, empty sides, an int overflow in "99999999999",
// and negatives with and without rejectNegative.
TEST(FractionalStringToInteger, AcceptsAndRefuses) {
    struct Case {
        const char* text;
        bool rejectNegative;
        bool ok;
        int num, den;
    } cases[] = {
        {"30/1", true, true, 30, 1},  {"30000/1001", true, true, 30000, 1001},
        {"25", true, true, 25, 1},    {" 30/1", true, true, 30, 1},
        {"30abc", true, true, 30, 1}, {"-30/1", false, true, -30, 1},
        {"0/1", true, false, 0, 0},   {"30/0", true, false, 0, 0},
        {"abc", true, false, 0, 0},   {"/1", true, false, 0, 0},
        {"30/", true, false, 0, 0},   {"99999999999/1", true, false, 0, 0},
        {"-30/1", true, false, 0, 0}, {"30/-1", true, false, 0, 0},
        {"", true, false, 0, 0},
    };
    for (const auto& c : cases) {
        // -7 is a sentinel that no accepted row produces, so an output written on failure is
        // caught.
        int num = -7, den = -7;
        EXPECT_EQ(FractionalStringToInteger(c.text, num, den, c.rejectNegative), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(num, c.num) << c.text;
            EXPECT_EQ(den, c.den) << c.text;
        } else {
            EXPECT_EQ(num, -7) << c.text << ": output written on failure";
            EXPECT_EQ(den, -7) << c.text << ": output written on failure";
        }
    }
}

TEST(GstTimeTexts, FormatsAndConverts) {
    EXPECT_EQ(utils::GstTimeToString(0), "0:00:00.00");
    // 3725123456789 ns is 1 h 2 min 5.123456789 s; the hundredths truncate to 12.
    EXPECT_EQ(utils::GstTimeToString(3725123456789ULL), "1:02:05.12");
    // Hours are not folded into days, so 100 hours print as 100.
    EXPECT_EQ(utils::GstTimeToString(100ULL * 3600 * 1000000000ULL), "100:00:00.00");
    EXPECT_EQ(utils::GstTimeToString(UINT64_MAX), "99:99:99.99");
    // 59999999999 ns truncates to 59.99 rather than rounding to 60.
    EXPECT_FLOAT_EQ(utils::GstTimeToSeconds(59999999999ULL), 59.99f);
    EXPECT_FLOAT_EQ(utils::GstTimeToSeconds(60000000000ULL), 60.0f);
    EXPECT_FLOAT_EQ(utils::GstTimeToSeconds(90500000000ULL), 90.5f);
    EXPECT_FLOAT_EQ(utils::GstTimeToSeconds(3725123456789ULL), 3725.12f);
    EXPECT_FLOAT_EQ(utils::GstTimeToSeconds(UINT64_MAX), 0.0f);
}

TEST(ScopeTimer, MeasuresFromConstruction) {
    cScopeTimer t;
    const int a = t.getElapsedTimeMs();
    EXPECT_GE(a, 0);
    // Only non-negative, non-decreasing readings are checked, so the test does not depend on
    // timing.
    EXPECT_GE(t.getElapsedTimeMs(), a);
}

class VersionCheck : public ::testing::Test {
protected:
    // Clears the injected command and resets the simulated platform, so no state set in one test
    // reaches the next.
    void TearDown() override {
        cVersionControlApple::setVersionCommand("");
        ovra::sim::reset();
    }
};

TEST_F(VersionCheck, ReadsTheVersionCommandsOutput) {
    // The escaped \n makes printf end its output with a line feed, exercising the strip of that
    // feed.
    cVersionControlApple::setVersionCommand("printf '14.5.1\\n'");
    EXPECT_TRUE(cVersionControlApple::isMacOSAtLeastVersion(12, 3, 0));
    EXPECT_TRUE(cVersionControlApple::isMacOSAtLeastVersion(14, 5, 1));
    EXPECT_FALSE(cVersionControlApple::isMacOSAtLeastVersion(14, 5, 2));
    EXPECT_FALSE(cVersionControlApple::isMacOSAtLeastVersion(15, 0, 0));
}

TEST_F(VersionCheck, ShortEmptyAndNonNumericAnswers) {
    struct Case {
        const char* command;
        int major, minor, patch;
        bool expected;
    } cases[] = {
        {"printf '14.5'", 14, 5, 0, true},    {"printf '14.5'", 14, 5, 1, false},   {"printf ''", 10, 0, 0, false},
        {"printf 'abc\\n'", 10, 0, 0, false}, {"printf '14.x.1'", 10, 0, 0, false}, {"printf '15'", 14, 9, 9, true},
    };
    // "14.5" counts its patch as 0; the empty output fails; "abc" and "14.x.1" are not numeric;
    // "15" wins on the major alone.
    for (const auto& c : cases) {
        cVersionControlApple::setVersionCommand(c.command);
        EXPECT_EQ(cVersionControlApple::isMacOSAtLeastVersion(c.major, c.minor, c.patch), c.expected) << c.command;
    }
}

TEST_F(VersionCheck, DefaultAnswerComesFromThePlatformModel) {
    // With no command set, the check reads osProductVersion from the model instead of starting a
    // process.
    ovra::sim::update([](ovra::sim::Model& m) { m.osProductVersion = "13.0"; });
    EXPECT_TRUE(cVersionControlApple::isMacOSAtLeastVersion(13, 0, 0));
    EXPECT_FALSE(cVersionControlApple::isMacOSAtLeastVersion(14, 0, 0));
}

TEST_F(VersionCheck, DarwinGettersKeepTheirLastAnswerWhenTheReleaseIsUnreadable) {
    // The getters remember values in process-wide statics, so the test first sets a full release
    // before relying on what they keep.
    ovra::sim::update([](ovra::sim::Model& m) { m.darwinRelease = "22.6.0"; });
    EXPECT_EQ(utils::getMacOsCurrentDarwinMajorVersion(), 22);
    EXPECT_EQ(utils::getMacOsCurrentDarwinMinorVersion(), 6);
    EXPECT_EQ(utils::getMacOsCurrentDarwinPatchVersion(), 0);
    // "23" yields one sscanf field: the major getter updates, while the minor getter keeps 6 from
    // the earlier read.
    ovra::sim::update([](ovra::sim::Model& m) { m.darwinRelease = "23"; });
    EXPECT_EQ(utils::getMacOsCurrentDarwinMajorVersion(), 23);
    EXPECT_EQ(utils::getMacOsCurrentDarwinMinorVersion(), 6);
    // No field parses, so the major getter returns its last answer, 23.
    ovra::sim::update([](ovra::sim::Model& m) { m.darwinRelease = "garbage"; });
    EXPECT_EQ(utils::getMacOsCurrentDarwinMajorVersion(), 23);
}

TEST_F(VersionCheck, MonitorIdToIndex) {
    ovra::sim::update([](ovra::sim::Model& m) {
        m.displays = {{5, "a", 100, 100, 1, false, 0, 0}, {9, "b", 100, 100, 1, false, 0, 0}};
    });
    EXPECT_EQ(utils::convertMonitorIdToIndex(9), 1);
    // The high 32 bits are ignored, so this still finds id 9 at index 1.
    EXPECT_EQ(utils::convertMonitorIdToIndex(9 | (1ULL << 32)), 1);
    EXPECT_EQ(utils::convertMonitorIdToIndex(0), -1);
    EXPECT_EQ(utils::convertMonitorIdToIndex(77), -1);
    ovra::sim::update([](ovra::sim::Model& m) { m.displays.clear(); });
    // An empty display list gives -1 for any id.
    EXPECT_EQ(utils::convertMonitorIdToIndex(9), -1);
}
