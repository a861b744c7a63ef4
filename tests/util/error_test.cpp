/*
 * Tests that Error chains keep their sentinel through any depth of Wrap, which joins messages with
 * ": ", and that Is matches by identity rather than text. Also tests that Quote escapes quotes,
 * backslashes, control bytes and invalid bytes while leaving valid UTF-8 as it is.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace ruvo {
namespace {

TEST(Error, WrapBuildsMessageAndKeepsSentinelThroughChain) {
    Error e = Wrap("failed to read item file", Wrap("open x", ErrNotFound));
    EXPECT_EQ(e.message(), "failed to read item file: open x: not found");
    EXPECT_TRUE(e.Is(ErrNotFound));
    EXPECT_FALSE(e.Is(ErrCancelled));
    EXPECT_FALSE(Error("not found").Is(ErrNotFound)) << "same text is not the same sentinel";
    // Like gives an error its own message while matching the given sentinel, and that match
    // survives wrapping.
    Error like = Error::Like(ErrNotExist, "open /x: No such file or directory");
    EXPECT_TRUE(Wrap("load", like).Is(ErrNotExist));
}

TEST(Error, QuoteEscapesLikePercentQ) {
    EXPECT_EQ(Quote("plain"), "\"plain\"");
    EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(Quote("tab\there\n"), "\"tab\\there\\n\"");
    EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
    EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
    EXPECT_EQ(Quote("\xFF"), "\"\\xff\"");
}

}  // namespace
}  // namespace ruvo
