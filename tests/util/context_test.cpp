/*
 * Tests the cancellation tree of Context. Cancelling a node ends it and every descendant below it
 * and runs their registered callbacks, but it leaves ancestors running. A timeout ends a context
 * once its deadline passes, and a Cancel from another thread wakes a thread blocked in Wait.
 */
#include "util/context.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksButNotParent) {
    Context root = Context::Background();
    Context child = root.WithCancel();
    // The one-hour timeout cannot expire during the test, so only the cancel coming down from
    // child can end grandchild.
    Context grandchild = child.WithTimeout(1h);
    std::atomic<int> calls{0};
    grandchild.OnCancel([&] { ++calls; });

    child.Cancel();
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(grandchild.Done());
    EXPECT_TRUE(grandchild.Err().error().Is(ErrCancelled));
    EXPECT_FALSE(root.Done());
    // Exactly one run shows that the cancel reached the grandchild's callback once, not once per
    // level.
    EXPECT_EQ(calls.load(), 1);
    // Registering on an ended context runs the callback at once.
    child.OnCancel([&] { ++calls; });
    EXPECT_EQ(calls.load(), 2);
    // A child of a cancelled context starts cancelled.
    EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, DeadlineEndsWaitsAndChildNeverOutlivesParent) {
    Context ctx = Context::Background().WithTimeout(30ms);
    EXPECT_FALSE(ctx.WaitFor(10s)) << "the deadline cut the wait short";
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(ctx.Err().error().Is(ErrDeadlineExceeded));
    Context later = ctx.WithTimeout(1h);
    // A child's deadline is clamped to its parent's: asking for an hour under a 30 ms context
    // yields a deadline no later than the parent's.
    EXPECT_LE(*later.Deadline(), *ctx.Deadline());
    EXPECT_TRUE(Context::Background().WaitFor(1ms)) << "a full wait reports true";
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
    Context ctx = Context::Background().WithCancel();
    std::jthread canceller([ctx] {
        std::this_thread::sleep_for(20ms);
        ctx.Cancel();
    });
    const auto start = Clock::now();
    ctx.Wait();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace ruvo::util
