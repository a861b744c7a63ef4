/*
 * Runs a shell that writes to both streams and shows three things: standard output and standard
 * error are combined by default, DiscardStderr keeps only standard output, and a failing run
 * reports just the program name and exit status.
 */
#include "util/subprocess.hpp"

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

TEST(RunCommand, DiscardStderrKeepsOnlyStandardOutput) {
    const Context bg = Context::Background();
    auto both = RunCommand(bg, "sh", {"-c", "printf out; printf err >&2"});
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, "outerr");

    auto out = RunCommand(bg, "sh", {"-c", "printf out; printf err >&2"}, RunOptions{.DiscardStderr = true});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "out");

    // A failure reports the exit status without the diagnostics.
    auto failed = RunCommand(bg, "sh", {"-c", "printf noise >&2; exit 3"}, RunOptions{.DiscardStderr = true});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "sh: exit status 3");
}

}  // namespace
}  // namespace ruvo::util
