/*
 * Checks the YAML writer: when YamlScalar leaves a string plain, single-quotes it or double-quotes
 * it, the four-space block layout EmitYaml produces, and that LoadYaml reads emitted text back to
 * the same strings. Non-UTF-8 data and keys longer than 1024 characters take special forms, and
 * loader errors name a line.
 */
#include "util/yaml.hpp"

#include <gtest/gtest.h>

#include "util/yaml_load.hpp"

namespace ruvo::util {
namespace {

TEST(Yaml, ScalarQuoting) {
    struct Case {
        const char* In;
        const char* Out;
    };
    // Strings a YAML reader would take as a number, boolean, null, date or empty value get double
    // quotes, strings starting with or holding indicator text get single quotes with any '
    // doubled, and a newline forces double quotes with an escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"5m0s", "5m0s"},
        {"2GB", "2GB"},
        {"/a/b c", "/a/b c"},
        {"0", "\"0\""},
        {"1537", "\"1537\""},
        {"1.5", "\"1.5\""},
        {"true", "\"true\""},
        {"no", "\"no\""},
        {"null", "\"null\""},
        {"~", "\"~\""},
        {"", "\"\""},
        {"0x1F", "\"0x1F\""},
        {"1e3", "\"1e3\""},
        {"2024-01-02", "\"2024-01-02\""},
        {"a: b", "'a: b'"},
        {"#hash", "'#hash'"},
        {" lead", "' lead'"},
        {"it's: x", "'it''s: x'"},
        {"-", "'-'"},
        {"-x", "-x"},
        {"line\nbreak", "\"line\\nbreak\""},
        {"a=b", "a=b"},
    };
    for (const auto& c : cases) EXPECT_EQ(YamlScalar(c.In), c.Out) << c.In;
}

TEST(Yaml, EmitsBlockStyleWithFourSpaces) {
    // Each nesting level adds four spaces, sequence items sit one level under their key, and an
    // empty map is written as {} both nested and at the root.
    YamlNode root = YamlNode::Map();
    YamlNode projects = YamlNode::Map();
    YamlNode p = YamlNode::Map();
    p.Add("repository", YamlNode::Str("o/r"));
    p.Add("profiles", YamlNode::Seq().Push(YamlNode::Str("default")).Push(YamlNode::Str("0")));
    projects.Add("demo", std::move(p));
    root.Add("projects", std::move(projects));
    root.Add("empty", YamlNode::Map());
    EXPECT_EQ(EmitYaml(root),
              "projects:\n    demo:\n        repository: o/r\n        profiles:\n            - default\n"
              "            - \"0\"\nempty: {}\n");
    EXPECT_EQ(EmitYaml(YamlNode::Map()), "{}\n");
}

TEST(Yaml, EmittedScalarsReadBackAsTheSameStrings) {
    // Each string holds a character that YAML treats specially at the start or inside a scalar;
    // the loop proves that the quoting chosen for it reads back unchanged.
    for (const char* s :
         {"0",   "true", "a: b",    "#x",   " x ", "it's", "line\nbreak", "\"q\"",     "x\\y", "- item", "[a]",
          "{b}", "*ref", "&anchor", "!tag", "%d",  "@at",  "`tick",       "tab\there", "key:", "1:30"}) {
        YamlNode root = YamlNode::Map();
        root.Add("k", YamlNode::Str(s));
        auto node = LoadYaml(EmitYaml(root));
        ASSERT_TRUE(node) << s;
        EXPECT_EQ((*node)["k"].as<std::string>(), s) << EmitYaml(root);
    }
}

TEST(Yaml, BinaryTextAndLongKeys) {
    // Bytes that are not valid UTF-8 are written with the !!binary tag instead of as text.
    EXPECT_EQ(YamlScalar("\xff\xfe"), "!!binary //4=");
    EXPECT_EQ(YamlScalar("caf\xc3\xa9"), "café");  // valid UTF-8 stays text
    YamlNode root = YamlNode::Map();
    // A 1024-character key stays a plain key, while 1025-character keys use the explicit "? key"
    // line followed by ":" carrying the value inline or a nested map below.
    root.Add(std::string(1024, 'k'), YamlNode::Str("plain key"));
    root.Add(std::string(1025, 'k'), YamlNode::Map().Add("a", YamlNode::Str("b")));
    root.Add(std::string(1025, 'x'), YamlNode::Str("v"));
    const std::string text = EmitYaml(root);
    EXPECT_EQ(text, std::string(1024, 'k') + ": plain key\n? " + std::string(1025, 'k') + "\n:\n    a: b\n? " +
                        std::string(1025, 'x') + "\n: v\n");
    auto node = LoadYaml(text);
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ((*node)[std::string(1025, 'k')]["a"].as<std::string>(), "b");
    EXPECT_EQ((*node)[std::string(1025, 'x')].as<std::string>(), "v");
}

TEST(Yaml, LoadReportsDecoderErrors) {
    // The flow sequence is never closed, so loading fails and the message should locate the
    // problem by line.
    auto bad = LoadYaml("a: [1, 2\n");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("line"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace ruvo::util
