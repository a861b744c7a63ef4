/*
 * Checks parseByteSize, which reads an integer with an optional unit in any letter case and counts
 * KB, MB and GB as powers of 1024, and its exact error messages. It also checks two writers:
 * ByteSizeText gives the largest unit that divides the value exactly, else plain bytes, and
 * formatByteSize gives a one-decimal human form.
 */
#include "util/bytesize.hpp"

#include <gtest/gtest.h>

namespace ruvo::util {
namespace {

TEST(ByteSize, ParsesSizeTexts) {
    struct Case {
        const char* Text;
        int64_t Want;
    };
    // 512MB is 512 × 1048576 = 536870912 and 1536MB is 1536 × 1048576 = 1610612736; a leading
    // blank and a blank before the unit are accepted.
    const Case cases[] = {
        {"512MB", 536870912}, {" 2 gb", 2147483648}, {"100", 100}, {"10kb", 10240}, {"10 KB", 10240},
        {"10b", 10},          {"0", 0},              {"1536MB", 1610612736},
    };
    for (const auto& c : cases) {
        auto n = parseByteSize(c.Text);
        ASSERT_TRUE(n) << c.Text << ": " << n.error().message();
        EXPECT_EQ(*n, c.Want) << c.Text;
    }
}

TEST(ByteSize, RejectsWithExactMessages) {
    struct Case {
        const char* Text;
        const char* Message;
    };
    // A trailing blank is refused even though a leading one is accepted; 9000000000 × 2^30 is
    // about 9.66e18, past the int64 maximum of about 9.22e18.
    const Case cases[] = {
        {"", "invalid byte size: empty string"},
        {"KB", "invalid byte size: missing number before KB"},
        {"100 ", "invalid byte size \"100 \": parsing \"100 \": invalid syntax"},
        {"-1MB", "invalid byte size \"-1MB\": negative value"},
        {"-5", "invalid byte size \"-5\": negative value"},
        {"9000000000GB", "invalid byte size \"9000000000GB\": value out of range"},
        {"1.5GB", "invalid byte size \"1.5GB\": parsing \"1.5\": invalid syntax"},
        {"abc", "invalid byte size \"abc\": parsing \"abc\": invalid syntax"},
    };
    for (const auto& c : cases) {
        auto n = parseByteSize(c.Text);
        ASSERT_FALSE(n) << c.Text;
        EXPECT_EQ(n.error().message(), c.Message);
    }
}

TEST(ByteSize, WritesSizeTextsAndHumanForms) {
    EXPECT_EQ(ByteSizeText(0), "0");
    EXPECT_EQ(ByteSizeText(1024), "1KB");
    // 1025 is not a multiple of 1024, so no unit applies and the text stays plain bytes.
    EXPECT_EQ(ByteSizeText(1025), "1025");
    EXPECT_EQ(ByteSizeText(3 << 20), "3MB");
    EXPECT_EQ(ByteSizeText(2LL << 30), "2GB");
    // 1610612736 is 1.5 GB, not a whole number of GB, so MB is the largest exact unit.
    EXPECT_EQ(ByteSizeText(1610612736), "1536MB");

    struct Case {
        int64_t N;
        const char* Text;
    };
    // 1048575 is one byte short of 1 MB, so it stays in KB and rounds up to 1024.0; values below
    // 1024, negatives included, print as bytes.
    const Case cases[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
                          {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
                          {5368709120, "5.0 GB"}, {-1, "-1 B"}};
    for (const auto& c : cases) EXPECT_EQ(formatByteSize(c.N), c.Text) << c.N;
}

}  // namespace
}  // namespace ruvo::util
