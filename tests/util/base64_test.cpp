#include "util/base64.hpp"

#include <gtest/gtest.h>

#include "util/yaml.hpp"
#include "util/yaml_load.hpp"

namespace ruvo::util {
namespace {

TEST(Base64, DecodesPaddedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWJjZA==", "abcd"},
        {"//79", "\xff\xfe\xfd"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AA==", std::string(1, '\0')},
    };
    for (const auto& [in, want] : cases) {
        auto got = Base64Decode(in);
        ASSERT_TRUE(got) << in << ": " << got.error().message();
        EXPECT_EQ(*got, want) << in;
    }
}

// Whatever the bytes, the decoder reads only its input and refuses what is
// not base64: bytes outside the alphabet (high bytes, the URL-safe "-" and
// "_", blanks), lengths that are not a multiple of 4, padding that is
// misplaced or too long, and bits past the last byte that are not zero.
TEST(Base64, RefusesWhatIsNotBase64) {
    const std::pair<std::string, size_t> cases[] = {
        {"dG\xcb\x8d"
         "6Q==",
         2},  // the bytes a garbled edit left in a token
        {"\xff\xff\xff\xff", 0},
        {"YW\x80j", 2},
        {"YW-j", 2},
        {"YW_j", 2},
        {"YW j", 2},
        {"YWJ\n", 3},
        {"Y", 0},
        {"YQ", 0},
        {"YQ=", 0},
        {"YWJjZ", 4},
        {"Y===", 1},
        {"====", 0},
        {"A=BC", 1},
        {"AB=C", 2},
        {"YQ==YQ==", 2},
        {"YR==", 1},  // "a" is YQ==: the low bits of R are not zero
        {"YWJ=", 2},
    };
    for (const auto& [in, at] : cases) {
        auto got = Base64Decode(in);
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(at)) << in;
    }
}

// What the YAML writer emits as "!!binary <base64>" decodes to the same
// bytes, for every length around the padding cases and every byte value.
TEST(Base64, ReadsBackWhatTheYamlWriterEmits) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (size_t n = 1; n <= all.size(); ++n) {
        // A leading 0xff keeps the text from being UTF-8, so it is written
        // in the base64 form.
        const std::string s = "\xff" + all.substr(all.size() - n);
        const std::string scalar = YamlScalar(s);
        ASSERT_TRUE(scalar.starts_with("!!binary ")) << scalar;
        auto back = DecodeYamlBinary(scalar.substr(9));
        ASSERT_TRUE(back) << scalar;
        EXPECT_EQ(*back, s) << scalar;
    }
}

// In a YAML scalar, blanks and line breaks lay the text out: a block
// scalar ends lines with "\n", a folded plain scalar joins them with " ".
TEST(Base64, YamlBinaryIgnoresBlanksAndLineBreaksOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"YWJj\nZA==\n", "abcd"}, {"YWJj ZA==", "abcd"}, {" \tYW Jj\r\nZA ==\n", "abcd"}, {"", ""}, {" \n", ""},
    };
    for (const auto& [in, want] : cases) {
        auto got = DecodeYamlBinary(in);
        ASSERT_TRUE(got) << in;
        EXPECT_EQ(*got, want) << in;
    }
    for (const char* bad : {"YWJj\vZA==", "YWJj\x85ZA==", "dG\xcb\x8d 6Q==", "YWJ j\nZ"}) {
        EXPECT_FALSE(DecodeYamlBinary(bad)) << bad;
    }
}

}  // namespace
}  // namespace ruvo::util
