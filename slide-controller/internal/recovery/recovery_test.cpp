/*
 * Tests SafeGo. An ordinary task's exception is logged with its text and the stack while the
 * process carries on. A task that returns normally logs nothing. A critical task's exception ends
 * the process with status 1, and its text reaches standard error.
 */
#include "internal/recovery/recovery.h"

#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/testing/log_capture.h"

namespace kesh::recovery {
namespace {

TEST(SafeGo, ContainsAFailureOfAnOrdinaryTask) {
    // At level Error only the failure lines reach the capture.
    log::SetGlobalLevel(log::Level::Error);
    auto capture = std::make_shared<kesh::testing::LogCapture>();
    const log::Logger logger = log::NewConsoleLogger(capture, false);
    // join waits for the task to finish, so the capture is complete before the checks.
    SafeGo(logger, "watcher", false, [] { throw std::runtime_error("boom"); }).join();
    SafeGo(logger, "quiet", false, [] {}).join();
    EXPECT_NE(capture->str().find("error=\"task 'watcher' failed: boom\""), std::string::npos) << capture->str();
    EXPECT_NE(capture->str().find("ERR panic stack trace error=\"stack trace: "), std::string::npos) << capture->str();
    EXPECT_EQ(capture->str().find("quiet"), std::string::npos);
}

TEST(SafeGoDeathTest, ACriticalTaskEndsTheProcess) {
    // The threadsafe style re-runs the binary for the child, so the failing thread's exit ends
    // only that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log::SetGlobalLevel(log::Level::Error);
            const log::Logger logger = log::NewConsoleLogger(log::FdWriter(STDERR_FILENO), false);
            SafeGo(logger, "httpServer", true, [] { throw std::runtime_error("listener gone"); }).join();
            // Not reached: the task ends the process first.
            ::_exit(0);
        },
        ::testing::ExitedWithCode(1), "critical task 'httpServer' failed: listener gone");
}

}  // namespace
}  // namespace kesh::recovery
