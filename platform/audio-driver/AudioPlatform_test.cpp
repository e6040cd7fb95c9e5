/*
 * Tests the platform library one area at a time. Reference counting is checked against
 * live_objects, with containers keeping what they hold after the caller releases it and immortal
 * objects never counted. The string, number and UUID cases cover formatting, byte equality,
 * saturation and parsing. The work queue is tested under virtual time and then real time, bundle
 * lookup runs on a temporary folder, and the vector helpers are checked last. The virtual-time
 * test switches that mode off again, and the real-time test asserts that it is off before relying
 * on the worker thread.
 */
#include "AudioPlatform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AudioPlatformObjects, CountedObjectsReturnToZeroAndImmortalsAreNotCounted) {
    std::size_t before = pl::live_objects();
    pl::ObjRef dict = pl::dict_create();
    pl::ObjRef array = pl::array_create();
    pl::ObjRef key = pl::str_create("k");
    pl::ObjRef number = pl::num_create_i32(-7);
    pl::array_append(array, number);
    pl::dict_set(dict, key, array);
    pl::dict_set(dict, pl::str_const("flag"), pl::bool_true());
    pl::release(number);
    pl::release(array);
    pl::release(key);
    // Four objects are counted: the dictionary, the key it retained, the array it holds and the
    // number inside that array. The constant "flag" key and true are immortal, so they add
    // nothing.
    EXPECT_EQ(pl::live_objects(), before + 4);

    // This is a second object with the same bytes, so finding the entry through it shows that keys
    // are matched by content, not by pointer.
    pl::ObjRef k2 = pl::str_create("k");
    ASSERT_EQ(pl::array_count(pl::dict_get(dict, k2)), 1u);
    std::int32_t v = 0;
    EXPECT_TRUE(pl::num_get_i32(pl::array_get(pl::dict_get(dict, k2), 0), &v));
    EXPECT_EQ(v, -7);
    EXPECT_TRUE(pl::bool_value(pl::dict_get(dict, pl::str_const("flag"))));
    pl::release(k2);
    // Releasing the dictionary releases its key and the array, and the array releases the number,
    // so the count is back to where it started.
    pl::release(dict);
    EXPECT_EQ(pl::live_objects(), before);

    // Constant strings are interned and survive any number of releases.
    pl::ObjRef c = pl::str_const("Murmel");
    EXPECT_EQ(c, pl::str_const("Murmel"));
    // Two releases of an immortal string leave it usable. A counted object with one reference
    // would already be gone after the first.
    pl::release(c);
    pl::release(c);
    EXPECT_EQ(pl::str_utf8(pl::str_const("Murmel")), "Murmel");
    EXPECT_EQ(pl::live_objects(), before);
}

TEST(AudioPlatformObjects, StringsCompareByBytesAndFormatOneInteger) {
    struct Case {
        const char* format;
        const char* expected;  // null: refused
    };
    // One %i or %d formats the value. A format with no conversion, with two, or with a non-integer
    // one is refused, and "%%" is a literal percent that is not taken as the argument.
    for (const Case& c : std::vector<Case>{{"StravikAudio%ich_UID", "StravikAudio2ch_UID"},
                                           {"StravikAudio %ich 2", "StravikAudio 2ch 2"},
                                           {"plain", nullptr},
                                           {"%i and %i", nullptr},
                                           {"%s", nullptr},
                                           {"100%% %d", "100% 2"}}) {
        pl::ObjRef s = pl::str_create_fmt_int(c.format, 2);
        if (c.expected == nullptr) {
            EXPECT_EQ(s, nullptr) << c.format;
        } else {
            ASSERT_NE(s, nullptr) << c.format;
            EXPECT_EQ(pl::str_utf8(s), c.expected);
            pl::release(s);
        }
    }
    pl::ObjRef a = pl::str_create("StravikAudio2ch_UID");
    EXPECT_TRUE(pl::str_equal(a, pl::str_const("StravikAudio2ch_UID")));
    EXPECT_FALSE(pl::str_equal(a, pl::str_const("stravikaudio2ch_uid")));
    EXPECT_FALSE(pl::str_equal(a, nullptr));
    // Booleans are not strings, so even the same object compared with itself gives false.
    EXPECT_FALSE(pl::str_equal(pl::bool_true(), pl::bool_true()));
    pl::release(a);
}

TEST(AudioPlatformObjects, NumbersAndUUIDs) {
    std::int32_t i = 0;
    // 3e12 is above INT32_MAX (2147483647): the value saturates and the call still reports
    // success.
    pl::ObjRef f = pl::num_create_f64(3e12);
    EXPECT_TRUE(pl::num_get_i32(f, &i));
    EXPECT_EQ(i, INT32_MAX);
    pl::release(f);
    EXPECT_FALSE(pl::num_get_i32(pl::str_const("1"), &i));

    pl::UUIDBytes b{};
    // The first group is lower case and still parses, and the printed form comes back in upper
    // case.
    ASSERT_TRUE(pl::uuid_parse("443abab8-E7B3-491A-B985-BEB9187030DB", &b));
    EXPECT_EQ(pl::uuid_string(b), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
    // Refused: the empty text, one dash missing with an extra digit at the end, and a final 'G'
    // that is not hex.
    for (const char* bad : {"", "443ABAB8E7B3-491A-B985-BEB9187030DB0", "443ABAB8-E7B3-491A-B985-BEB9187030DG"})
        EXPECT_FALSE(pl::uuid_parse(bad, &b)) << bad;
    // The bytes of the interned UUID make a new counted UUID, which compares equal to the interned
    // one by content.
    pl::ObjRef u = pl::uuid_create(pl::uuid_bytes(pl::uuid_const(b)));
    EXPECT_TRUE(pl::uuid_equal(u, pl::uuid_const(b)));
    pl::release(u);
}

TEST(AudioPlatformQueue, VirtualTimeRunsDelayedWorkInDueOrderOnTheCaller) {
    pl::virtual_time_enable(1000);
    std::vector<int> ran;
    std::thread::id caller = std::this_thread::get_id();
    bool onCaller = true;
    // These are submitted in the opposite order to their deadlines (2 s, 1000 ns, now), so the
    // order recorded in ran shows they run by due time.
    pl::queue_after(2'000'000'000, [&] { ran.push_back(3); });
    pl::queue_after(1'000, [&] { ran.push_back(2); });
    pl::queue_async([&] {
        ran.push_back(1);
        onCaller = onCaller && std::this_thread::get_id() == caller;
    });
    EXPECT_EQ(pl::host_time_now(), 1000u);
    pl::queue_run_ready();
    EXPECT_EQ(ran, std::vector<int>{1});
    // Advancing 1,999,999,999 ns passes the 1000 ns deadline but stops 1 ns short of the 2 s one;
    // the next 1 ns makes that one due.
    pl::virtual_time_advance(1'999'999'999);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    pl::virtual_time_advance(1);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(onCaller);

    pl::queue_after(5, [&] { ran.push_back(4); });
    // The 5 ns item is not due yet, so the flush drops it and no later advance can run it.
    pl::queue_flush_and_drop_delayed();
    EXPECT_EQ(pl::queue_pending(), 0u);
    pl::virtual_time_advance(10);
    EXPECT_EQ(ran.size(), 3u);
    // Puts the queue back in real mode for the tests that follow.
    pl::virtual_time_disable();
}

TEST(AudioPlatformQueue, RealTimeWorkRunsOnTheWorkerAndFlushWaitsForIt) {
    ASSERT_FALSE(pl::virtual_time_enabled());
    std::atomic<int> done{0};
    std::thread::id worker;
    for (int i = 0; i < 100; ++i)
        pl::queue_async([&, i] {
            if (i == 0) worker = std::this_thread::get_id();
            done.fetch_add(1);
        });
    // In real mode this waits for all 100 items, so no sleep or polling is needed before the count
    // is read.
    pl::queue_run_ready();
    EXPECT_EQ(done.load(), 100);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_GT(pl::host_time_now(), 0u);
}

TEST(AudioPlatformBundles, ResourceLookupAndInfoStrings) {
    namespace fs = std::filesystem;
    // The process id in the name keeps concurrent test runs from sharing one folder.
    fs::path root = fs::temp_directory_path() / ("pl-bundle-" + std::to_string(getpid()));
    fs::create_directories(root / "Contents" / "Resources");
    std::ofstream(root / "Contents" / "Resources" / "Icon.icns") << "icns";
    std::ofstream(root / "Contents" / "Info.plist")
        << "<plist><dict><key>CFBundleIdentifier</key>\n  <string>audio.test.Bundle</string></dict></plist>";
    EXPECT_EQ(pl::bundle_info_string(root.string(), "CFBundleIdentifier"), "audio.test.Bundle");
    EXPECT_EQ(pl::bundle_info_string(root.string(), "Missing"), "");

    pl::ObjRef id = pl::str_const("audio.test.Bundle");
    EXPECT_EQ(pl::bundle_get_with_id(id), nullptr);
    pl::bundle_register("audio.test.Bundle", root.string());
    pl::ObjRef bundle = pl::bundle_get_with_id(id);
    ASSERT_NE(bundle, nullptr);
    pl::ObjRef url = pl::bundle_copy_resource_url(bundle, pl::str_const("Icon"), pl::str_const("icns"));
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(pl::url_path(url), (root / "Contents/Resources/Icon.icns").string());
    pl::release(url);
    EXPECT_EQ(pl::bundle_copy_resource_url(bundle, pl::str_const("Other"), pl::str_const("icns")), nullptr);
    pl::bundle_unregister("audio.test.Bundle");
    EXPECT_EQ(pl::bundle_get_with_id(id), nullptr);
    EXPECT_EQ(pl::bundle_copy_resource_url(bundle, pl::str_const("Icon"), pl::str_const("icns")), nullptr);
    fs::remove_all(root);
}

TEST(AudioPlatformVector, ScaleAndClear) {
    // With five elements the block-of-8 loop never runs and every element goes through the
    // remainder loop.
    std::vector<float> v{1, -2, 4, 8, 0.5f};
    pl::vec_scale(v.data(), v.size(), 0.5f);
    EXPECT_EQ(v, (std::vector<float>{0.5f, -1, 2, 4, 0.25f}));
    // Only the first three elements are cleared; the last two keep their scaled values.
    pl::vec_clear(v.data(), 3);
    EXPECT_EQ(v, (std::vector<float>{0, 0, 0, 4, 0.25f}));
}

}  // namespace
