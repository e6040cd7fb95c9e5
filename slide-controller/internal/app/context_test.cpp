/*
 * Tests that cancellation spreads down the tree but not up, that waits end on a cancel from
 * another thread or at a deadline, and that missing context values yield empty ones with a printed
 * notice.
 */
#include "internal/app/context.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/app/application.h"

namespace kesh::app {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellationReachesChildrenNotParents) {
    const Context root = Context().WithCancel();
    const Context child = root.WithCancel();
    // WithLogger copies share the cancellation node, so the cancel still reaches a grandchild made
    // through a value copy.
    const Context grandchild = child.WithLogger(log::Logger()).WithCancel();
    const Context sibling = root.WithCancel();

    child.Cancel();
    EXPECT_TRUE(errors::Is(child.Err(), errors::ErrCanceled));
    EXPECT_TRUE(errors::Is(grandchild.Err(), errors::ErrCanceled));
    EXPECT_FALSE(root.Err());
    EXPECT_FALSE(sibling.Err());

    root.Cancel();
    EXPECT_TRUE(errors::Is(sibling.Err(), errors::ErrCanceled));
    // A child made after the parent ended starts ended.
    EXPECT_TRUE(errors::Is(root.WithCancel().Err(), errors::ErrCanceled));
}

TEST(Context, WaitEndsOnCancelFromAnotherThreadOrAtTheDeadline) {
    const Context ctx = Context().WithCancel();
    // With nothing cancelled, a 1ms wait ends false. The thread then cancels a copy, which shares
    // the node and wakes the waiting call.
    EXPECT_FALSE(ctx.WaitFor(1ms));
    std::thread canceller([ctx] { ctx.Cancel(); });
    EXPECT_TRUE(ctx.WaitFor(60s));
    canceller.join();

    const Context timed = Context().WithDeadline(Context::Clock::now() + 20ms);
    // No cancel happens here: WaitFor returns at the deadline, about 20ms in, and Err reports it
    // as exceeded.
    EXPECT_TRUE(timed.WaitFor(60s));
    EXPECT_TRUE(errors::Is(timed.Err(), errors::ErrDeadlineExceeded));
}

TEST(Context, MissingValuesGiveSafeEmptyOnes) {
    testing::internal::CaptureStdout();
    const log::Logger logger = GetLoggerCtx(Context());
    const auto app = GetApplicationCtx(Context());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no logger found in ctx\nno app found in ctx\n");
    EXPECT_TRUE(logger.IsDisabled());
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->Snapshot().ready());
}

}  // namespace
}  // namespace kesh::app
