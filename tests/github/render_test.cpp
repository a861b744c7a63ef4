/*
 * Checks the GitHub issue renderers and the item-file codec against exact expected bytes: the
 * Markdown with YAML front matter, the JSON item file and its decoder, conversion of REST answers,
 * and the newest-first index. FullIssue builds one fully populated item that several tests reuse,
 * so its field values are tied to the literal expected strings below. Randomized tests check fast
 * paths against slower references: util::JSONString against a byte-at-a-time escaper, and
 * AppendIndexElementFromJSON against decoding followed by AppendIndexElement. Each Markdown check
 * also requires RenderedMarkdownSize to equal the rendered length.
 */
#include "github/render.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "github/index_element.hpp"
#include "github/issue.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

#include <random>

namespace ruvo::github {
namespace {

// Dereferences the parse result without checking it, so every literal passed in must parse.
util::Time T(const char* text) { return *util::ParseRFC3339(text); }

// Each field targets an edge case: a title with a colon, a label starting with a dash, an assignee
// spelled yes, a CRLF body with a --- line and HTML characters, and a comment with no author.
GitHubIssueItemFile FullIssue() {
    GitHubIssueItemFile f;
    // The .250 fraction comes out as .25 in the JSON item file; the Markdown shows no fetched time
    // at all.
    f.FetchedAt = T("2024-03-05T12:00:00.250+01:00");
    f.ETag = "W/\"abc\"";
    f.Number = 42;
    f.Title = "Fix: crash";
    f.State = "open";
    f.Author = "alice";
    f.Labels = {"bug", "-wip", "priority high"};
    f.Assignees = {"bob", "yes"};
    f.Milestone = "v1.0";
    f.URL = "https://github.com/acme/widgets/issues/42";
    // The Markdown drops the half second (09:30:00Z), while the JSON item file keeps .5Z.
    f.CreatedAt = T("2024-03-01T09:30:00.5Z");
    // The +02:00 offset is kept as given in both outputs rather than converted to UTC.
    f.UpdatedAt = T("2024-03-02T10:00:00+02:00");
    f.Body = "Line one\r\n---\nLast <b> & co";
    // The second comment has an empty author: the Markdown prints a bare @ heading, while the JSON
    // item file leaves out the author key.
    f.Comments = {{1001, "alice", "Thanks", T("2024-03-03T00:00:00Z"), T("2024-03-03T01:00:00Z")},
                  {1002, "", "---\nanon", T("2024-03-04T00:00:00Z"), T("2024-03-04T00:00:00Z")}};
    return f;
}

TEST(RenderTest, FullIssueMarkdown) {
    // Front matter order is fixed: scalars first, then labels and assignees as block lists, then
    // milestone. The body follows verbatim, CRLF and --- line included, plus one newline, and a
    // --- line separates the comments section.
    const std::string want =
        "---\n"
        "number: 42\n"
        "title: \"Fix: crash\"\n"
        "state: open\n"
        "author: alice\n"
        "url: \"https://github.com/acme/widgets/issues/42\"\n"
        "created_at: 2024-03-01T09:30:00Z\n"
        "updated_at: 2024-03-02T10:00:00+02:00\n"
        "labels:\n"
        "  - bug\n"
        "  - \"-wip\"\n"
        "  - priority high\n"
        "assignees:\n"
        "  - bob\n"
        "  - \"yes\"\n"
        "milestone: v1.0\n"
        "---\n"
        "\n"
        "Line one\r\n---\nLast <b> & co\n"
        "\n"
        "---\n"
        "\n"
        "## Comments\n"
        "\n"
        "### @alice (2024-03-03T00:00:00Z)\n"
        "\n"
        "Thanks\n"
        "\n"
        "### @ (2024-03-04T00:00:00Z)\n"
        "\n"
        "---\nanon\n"
        "\n";
    const GitHubIssueItemFile f = FullIssue();
    EXPECT_EQ(RenderIssueMarkdown(f), want);
    // The computed size must agree with the rendered text to the byte.
    EXPECT_EQ(RenderedMarkdownSize(f), static_cast<int64_t>(want.size()));
}

TEST(RenderTest, MinimalAndEmptyBodyWithComments) {
    GitHubIssueItemFile f;
    f.Number = 7;
    // Empty title and URL still get their keys with nothing after the colon, while empty author,
    // labels, assignees and milestone are left out entirely. Zero times render as year 0001.
    f.State = "closed";
    // No title, author, URL, labels, body; zero times.
    const std::string head =
        "---\n"
        "number: 7\n"
        "title: \n"
        "state: closed\n"
        "url: \n"
        "created_at: 0001-01-01T00:00:00Z\n"
        "updated_at: 0001-01-01T00:00:00Z\n"
        "---\n"
        "\n";
    EXPECT_EQ(RenderIssueMarkdown(f), head);
    EXPECT_EQ(RenderedMarkdownSize(f), static_cast<int64_t>(head.size()));

    // The second comment has an empty body, so its heading is followed by blank, empty body and
    // trailing blank lines, which gives four newlines in a row. Its -05:30 offset is printed as
    // given, and the zero comment update times never appear.
    f.Comments = {{1, "a", "one", T("2024-01-01T00:00:00Z"), {}}, {2, "b", "", T("2024-01-02T00:00:00-05:30"), {}}};
    // The comments block appears only once there are comments, and it is appended after the
    // unchanged head.
    const std::string want = head +
                             "\n---\n\n## Comments\n\n"
                             "### @a (2024-01-01T00:00:00Z)\n\none\n\n"
                             "### @b (2024-01-02T00:00:00-05:30)\n\n\n\n";
    EXPECT_EQ(RenderIssueMarkdown(f), want);
    EXPECT_EQ(RenderedMarkdownSize(f), static_cast<int64_t>(want.size()));
}

TEST(RenderTest, QuotingDecisions) {
    // Each pair is an input and its expected YamlEscape output. Boolean-like words in any case, ~
    // and null get quoted, while "Yes please", bare numbers and single y or n stay plain. A
    // leading dash or space, a trailing space, %, @, an apostrophe or a backtick force quotes.
    // Other control bytes and invalid UTF-8 pass through unquoted.
    const std::pair<std::string, std::string> cases[] = {
        {"Fix: crash", "\"Fix: crash\""},
        {"yes", "\"yes\""},
        {"YES", "\"YES\""},
        {"Off", "\"Off\""},
        {"~", "\"~\""},
        {"null", "\"null\""},
        {"Yes please", "Yes please"},
        {"123", "123"},
        {"1.5", "1.5"},
        {"y", "y"},
        {"n", "n"},
        {"?what", "?what"},
        {",x", ",x"},
        {"", ""},
        {"a<b", "a<b"},
        {"-wip", "\"-wip\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"say \"hi\"\nbye", "\"say \\\"hi\\\"\\nbye\""},
        {"tab\there\r", "\"tab\\there\\r\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"ctl\x01char", "ctl\x01char"},
        {"emoji \xF0\x9F\x90\x9B", "emoji \xF0\x9F\x90\x9B"},
        {"bad \xff utf8", "bad \xff utf8"},
        {"100%", "\"100%\""},
        {"@user", "\"@user\""},
        {"it's", "\"it's\""},
        {"a`b", "\"a`b\""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(YamlEscape(in), out) << in;
        // Quoting is inferred from the output differing from the input, so no case may need quotes
        // and still come out unchanged.
        EXPECT_EQ(NeedsYamlQuoting(in), in != out) << in;
        GitHubIssueItemFile f;
        f.Title = in;
        // Running each title through the full render checks the size function on every quoting
        // path.
        EXPECT_EQ(RenderedMarkdownSize(f), static_cast<int64_t>(RenderIssueMarkdown(f).size())) << in;
    }
}

TEST(ItemFileTest, EncodesInMemberOrderWithEscapes) {
    const GitHubIssueItemFile f = FullIssue();
    EXPECT_EQ(EncodeItemFile(f),
              "{\"fetched_at\":\"2024-03-05T12:00:00.25+01:00\",\"etag\":\"W/\\\"abc\\\"\",\"number\":42,"
              "\"title\":\"Fix: crash\",\"state\":\"open\",\"author\":\"alice\","
              "\"labels\":[\"bug\",\"-wip\",\"priority high\"],\"assignees\":[\"bob\",\"yes\"],"
              "\"milestone\":\"v1.0\",\"url\":\"https://github.com/acme/widgets/issues/42\","
              "\"created_at\":\"2024-03-01T09:30:00.5Z\",\"updated_at\":\"2024-03-02T10:00:00+02:00\","
              "\"body\":\"Line one\\r\\n---\\nLast \\u003cb\\u003e \\u0026 co\","
              "\"comments\":[{\"id\":1001,\"author\":\"alice\",\"body\":\"Thanks\","
              "\"created_at\":\"2024-03-03T00:00:00Z\",\"updated_at\":\"2024-03-03T01:00:00Z\"},"
              "{\"id\":1002,\"body\":\"---\\nanon\",\"created_at\":\"2024-03-04T00:00:00Z\","
              "\"updated_at\":\"2024-03-04T00:00:00Z\"}]}");

    // Empty etag, author, lists, milestone, url, body and comments are omitted, yet all three
    // timestamps are written even when zero.
    GitHubIssueItemFile bare;
    bare.Number = 3;
    bare.Title = "t\x01\xff\xe2\x80\xa8";
    bare.State = "open";
    // Indent 2 puts one member on each line with a space after each colon; the default is compact.
    EXPECT_EQ(EncodeItemFile(bare, 2),
              "{\n"
              "  \"fetched_at\": \"0001-01-01T00:00:00Z\",\n"
              "  \"number\": 3,\n"
              "  \"title\": \"t\\u0001\xEF\xBF\xBD\\u2028\",\n"
              "  \"state\": \"open\",\n"
              "  \"created_at\": \"0001-01-01T00:00:00Z\",\n"
              "  \"updated_at\": \"0001-01-01T00:00:00Z\"\n"
              "}");
}

TEST(ItemFileTest, DecodeRoundTripsBothForms) {
    const GitHubIssueItemFile f = FullIssue();
    for (int indent : {0, 2}) {
        // Both the compact and the indented encoding must decode to an item that re-encodes to the
        // same compact bytes.
        auto back = DecodeItemFile(EncodeItemFile(f, indent));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(EncodeItemFile(*back), EncodeItemFile(f));
        // The Markdown never shows FetchedAt, so it gets its own check with Identical.
        EXPECT_TRUE(back->FetchedAt.Identical(f.FetchedAt));
        EXPECT_EQ(RenderIssueMarkdown(*back), RenderIssueMarkdown(f));
    }
}

TEST(ItemFileTest, DecodeIsLenientAboutOrderUnknownMembersAndNulls) {
    // Accepted here: blanks around the object, unknown members at any depth, a negative number, a
    // surrogate pair, a lone surrogate, an escaped slash and a raw invalid byte. A null in a
    // string slot or in a string list gives an empty string.
    auto f = DecodeItemFile(
        " {\"state\":\"closed\",\"extra\":{\"deep\":[1,2.5e3,true,null,\"x\"]},\"number\":-5,"
        "\"title\":\"\\u00e9\\ud83d\\ude00\\ud800x\\/\",\"labels\":[\"a\",null],\"milestone\":null,"
        "\"comments\":[{\"unknown\":1,\"id\":9}],\"body\":\"raw \xff byte\"} \n");
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->State, "closed");
    EXPECT_EQ(f->Number, -5);
    EXPECT_EQ(f->Title, "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx/");
    EXPECT_EQ(f->Labels, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(f->Milestone, "");
    // A comment object may carry unknown keys and lack every known one except id.
    ASSERT_EQ(f->Comments.size(), 1u);
    EXPECT_EQ(f->Comments[0].ID, 9);
    EXPECT_EQ(f->Body, "raw \xEF\xBF\xBD byte");
}

// The decoder reads members in the order the encoder writes them; keys out
// of that order, repeated or unknown still land where a JSON reader puts
// them (the last of repeated keys wins).
TEST(ItemFileTest, DecodeTakesTheLastOfRepeatedKeysInAnyOrder) {
    const struct {
        const char* In;
        int64_t Number;
        const char* Title;
        size_t Comments;
    } cases[] = {
        {R"({"title":"a","number":1,"title":"b"})", 1, "b", 0},
        {R"({"number":2,"number":3,"x":0,"number":4})", 4, "", 0},
        {R"({"comments":[{"id":1}],"title":"t","comments":[]})", 0, "t", 0},
        {R"({"comments":[],"x":{},"comments":[{"id":1},null]})", 0, "", 2},
        {R"({"updated_at":null,"body":"x","title":"z","number":7})", 7, "z", 0},
    };
    // A later repeat replaces the earlier value whole. A comments list given twice keeps only the
    // last one, and a null element in it still counts as a comment.
    for (const auto& c : cases) {
        auto f = DecodeItemFile(c.In);
        ASSERT_TRUE(f) << c.In << ": " << f.error().message();
        EXPECT_EQ(f->Number, c.Number) << c.In;
        EXPECT_EQ(f->Title, c.Title) << c.In;
        EXPECT_EQ(f->Comments.size(), c.Comments) << c.In;
    }
    // Every repeat must still have the right type: a later non-string title fails the whole decode
    // instead of being skipped.
    EXPECT_FALSE(DecodeItemFile(R"({"title":"a","title":5})"));
}

TEST(ItemFileTest, DecodeRejectsMalformedInput) {
    // Rejected: non-object top levels, truncation, wrong member types, fractional or oversized
    // numbers, unparsable times, a raw newline in a string, bad escapes, trailing content, leading
    // zeros and misspelled literals.
    const char* bad[] = {
        "",
        "[]",
        "null",
        "\"text\"",
        "{",
        "{\"number\":1",
        "{\"number\":\"1\"}",
        "{\"number\":1.5}",
        "{\"number\":99999999999999999999}",
        "{\"title\":5}",
        "{\"labels\":\"bug\"}",
        "{\"labels\":[1]}",
        "{\"created_at\":\"yesterday\"}",
        "{\"comments\":{}}",
        "{\"comments\":[{\"id\":\"x\"}]}",
        "{\"title\":\"a\nb\"}",
        "{\"title\":\"\\x\"}",
        "{\"title\":\"\\u12\"}",
        "{} {}",
        "{\"a\":01}",
        "{\"a\":tru}",
    };
    for (const char* in : bad) EXPECT_FALSE(DecodeItemFile(in)) << in;
    // Nesting 100000 levels deep inside an unknown member must be rejected, even though the
    // brackets balance.
    std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(DecodeItemFile(deep));
}

TEST(ItemFileTest, DecodeErrorsGiveTheBytePosition) {
    // Offsets are byte positions from the start of the input and point at the offending value. In
    // the last case, two leading spaces put the 1 at offset 17.
    const std::pair<const char*, const char*> cases[] = {
        {"{\"title\":5}", "expected string at offset 9"},
        {"{\"number\": \"1\"}", "expected integer at offset 11"},
        {"{\"a\":tru}", "invalid literal at offset 5"},
        {"  {\"labels\":[\"x\",1]}", "expected string at offset 17"},
    };
    for (const auto& [in, msg] : cases) {
        auto r = DecodeItemFile(in);
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error().message(), msg) << in;
    }
}

TEST(ItemFileTest, ConvertFromRestAnswers) {
    // The answer has a null body, a label without a name, an empty assignee object, both html_url
    // and url, and extra members. Only html_url becomes URL.
    const auto answer = nlohmann::json::parse(R"({
        "number": 12, "title": "T", "body": null, "state": "open",
        "user": {"login": "octo"}, "labels": [{"name": "bug"}, {"color": "red"}],
        "assignees": [{"login": "a"}, {}], "milestone": {"title": "M1"},
        "html_url": "https://github.com/o/r/issues/12", "url": "https://api.github.com/x",
        "created_at": "2024-01-01T00:00:00Z", "reactions": {"+1": 3}})");
    const Issue issue = ConvertIssue(answer);
    EXPECT_EQ(issue.Number, 12);
    EXPECT_EQ(issue.Body, "");
    EXPECT_EQ(issue.Author, "octo");
    EXPECT_EQ(issue.Labels, (std::vector<std::string>{"bug", ""}));
    EXPECT_EQ(issue.Assignees, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(issue.Milestone, "M1");
    EXPECT_EQ(issue.URL, "https://github.com/o/r/issues/12");
    // A missing updated_at leaves a zero time instead of failing.
    EXPECT_TRUE(issue.UpdatedAt.IsZero());
    // An answer that is not an object yields a default issue instead of an error.
    const Issue empty = ConvertIssue(nlohmann::json::parse("[1]"));
    EXPECT_EQ(empty.Number, 0);

    // A null user gives an empty author.
    const Comment c = ConvertComment(nlohmann::json::parse(R"({"id": 77, "user": null, "body": "hi"})"));
    EXPECT_EQ(c.ID, 77);
    EXPECT_EQ(c.Author, "");
    EXPECT_EQ(c.Body, "hi");

    // The item's ID is the issue number as text, and its Content is the compact item file: one
    // line, which the decoder accepts back.
    GitHubIssueItem item(issue, {c});
    EXPECT_EQ(item.ID(), "12");
    EXPECT_EQ(item.Title(), "T");
    auto decoded = DecodeItemFile(item.Content());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ETag, "");
    EXPECT_EQ(decoded->Comments.size(), 1u);
    EXPECT_EQ(item.Content().find('\n'), std::string::npos);
    // A default item has an empty ID and empty content.
    EXPECT_EQ(GitHubIssueItem().ID(), "");
    EXPECT_EQ(GitHubIssueItem().Content(), "");

    // The third argument becomes the ETag verbatim, and FetchedAt is set to a nonzero time, unlike
    // the item built from the issue alone, whose decoded ETag is empty.
    const auto file = NewGitHubIssueItemFile(issue, {c}, "\"e\"");
    EXPECT_EQ(file.ETag, "\"e\"");
    EXPECT_FALSE(file.FetchedAt.IsZero());
}

TEST(IndexJSONTest, SortsNewestFirstWithExactForm) {
    // Titles carry < and > so the index shows the same escaping as the item file.
    auto entry = [](int64_t n, const char* updated) {
        GitHubIssueItemFile f;
        f.Number = n;
        f.Title = "Issue <" + std::to_string(n) + ">";
        f.State = "open";
        f.CreatedAt = T("2024-01-01T00:00:00Z");
        f.UpdatedAt = T(updated);
        return f;
    };
    GitHubIssueItemFile one = entry(1, "2024-01-01T00:00:00Z");
    GitHubIssueItemFile three = entry(3, "2024-01-02T00:00:00.5Z");
    three.Author = "bob";
    three.Labels = {"x"};
    three.Milestone = "M";
    three.URL = "u";
    three.Body = "b";
    // The index element keeps only a comment's body and created_at; its id, empty author and
    // updated_at are dropped.
    three.Comments = {{5, "", "c", T("2024-01-02T00:00:00Z"), T("2024-01-09T00:00:00Z")}};
    // Given in number order 1, 2, 3, the output sorts by updated_at, newest first: 2 (Jan 3), then
    // 3 (Jan 2 plus half a second), then 1 (Jan 1).
    const std::vector<IndexEntry> entries = {
        ConvertToIndexEntry(one), ConvertToIndexEntry(entry(2, "2024-01-03T00:00:00Z")), ConvertToIndexEntry(three)};
    // Elements always carry labels and assignees arrays, even when empty, but author, milestone,
    // url, body and comments only when set. Nesting uses a two-space indent.
    EXPECT_EQ(GenerateIndexJSON(entries),
              "[\n"
              "  {\n"
              "    \"number\": 2,\n"
              "    \"title\": \"Issue \\u003c2\\u003e\",\n"
              "    \"state\": \"open\",\n"
              "    \"labels\": [],\n"
              "    \"assignees\": [],\n"
              "    \"created_at\": \"2024-01-01T00:00:00Z\",\n"
              "    \"updated_at\": \"2024-01-03T00:00:00Z\"\n"
              "  },\n"
              "  {\n"
              "    \"number\": 3,\n"
              "    \"title\": \"Issue \\u003c3\\u003e\",\n"
              "    \"state\": \"open\",\n"
              "    \"author\": \"bob\",\n"
              "    \"labels\": [\n"
              "      \"x\"\n"
              "    ],\n"
              "    \"assignees\": [],\n"
              "    \"milestone\": \"M\",\n"
              "    \"url\": \"u\",\n"
              "    \"created_at\": \"2024-01-01T00:00:00Z\",\n"
              "    \"updated_at\": \"2024-01-02T00:00:00.5Z\",\n"
              "    \"body\": \"b\",\n"
              "    \"comments\": [\n"
              "      {\n"
              "        \"body\": \"c\",\n"
              "        \"created_at\": \"2024-01-02T00:00:00Z\"\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  {\n"
              "    \"number\": 1,\n"
              "    \"title\": \"Issue \\u003c1\\u003e\",\n"
              "    \"state\": \"open\",\n"
              "    \"labels\": [],\n"
              "    \"assignees\": [],\n"
              "    \"created_at\": \"2024-01-01T00:00:00Z\",\n"
              "    \"updated_at\": \"2024-01-01T00:00:00Z\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(entries[0].Number, 1);  // the caller's list keeps its order
    // An empty list gives [] with no newline.
    EXPECT_EQ(GenerateIndexJSON({}), "[]");
}

}  // namespace
}  // namespace ruvo::github

namespace ruvo::github {
namespace {

// The escape rules, one byte at a time, to check the writer that scans sixteen bytes at a time.
std::string ReferenceJSONString(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up go through UTF-8 decoding. A valid sequence is copied as is, except
        // U+2028 and U+2029, which are escaped.
        if (c >= 0x80) {
            uint32_t cp = 0;
            const size_t n = util::DecodeRune(s, i, cp);
            // A zero length means undecodable: one replacement is written and only one byte
            // skipped, so the bytes after it are decoded afresh.
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out += cp == 0x2028 ? "\\u2028" : cp == 0x2029 ? "\\u2029" : std::string(s.substr(i, n));
                i += n;
            }
            continue;
        }
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == '<' || c == '>' || c == '&')
            out += fmt::format("\\u{:04x}", c);
        else
            out.push_back(static_cast<char>(c));
        ++i;
    }
    return out + "\"";
}

TEST(ItemFileTest, StringEscapesMatchTheRulesForRandomText) {
    // A fixed seed makes every run repeat the same strings. The alphabet holds every escape class,
    // valid multibyte sequences and bytes that form no valid sequence on their own.
    std::mt19937 rng(7);
    const std::string alphabet =
        std::string("abcXYZ 019\"\\<>&\n\r\t\x01\x1f\x7f") + "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xff\xc3";
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        // Lengths of 0 to 39 give strings shorter than one sixteen-byte chunk and ones spanning
        // two chunks plus a remainder.
        const size_t len = rng() % 40;
        for (size_t i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
        EXPECT_EQ(util::JSONString(s), ReferenceJSONString(s)) << s;
        // Decoding the escaped text must give the input with invalid bytes replaced, which ties
        // the writer to the decoder.
        auto back = DecodeItemFile("{\"title\":" + util::JSONString(s) + "}");
        ASSERT_TRUE(back) << s;
        EXPECT_EQ(back->Title, util::ToValidUTF8(s));
    }
}

}  // namespace
}  // namespace ruvo::github

namespace ruvo::github {
namespace {

// The index element written from the decoded item, the reference.
std::string DecodedElement(std::string_view json) {
    // A failed decode is reported as a test failure and returns an empty string, which the
    // caller's comparison then flags as well.
    auto file = DecodeItemFile(json);
    EXPECT_TRUE(file) << json;
    std::string out;
    if (file) AppendIndexElement(out, ConvertToIndexEntry(*file));
    return out;
}

TEST(IndexElementTest, ItemFilesThisSystemWritesAreCopiedToTheSameBytes) {
    std::mt19937 rng(11);
    const std::string alphabet =
        std::string("abc XYZ 09\"\\/<>&\n\r\t\x01\x1f\x7f") + "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xff";
    auto text = [&](size_t max) {
        std::string s;
        for (size_t i = rng() % (max + 1); i > 0; --i) s.push_back(alphabet[rng() % alphabet.size()]);
        return s;
    };
    std::vector<GitHubIssueItemFile> files = {FullIssue(), GitHubIssueItemFile{}};
    // Number -7 exercises a negative number, while the all-empty fields exercise omitted keys.
    files[1].Number = -7;  // everything else empty or zero
    for (int round = 0; round < 300; ++round) {
        GitHubIssueItemFile f;
        // About one time in three the fraction is nonzero, and offsets are 0, 30 or 60 minutes.
        f.FetchedAt = util::Time::FromUnix(1700000000 + round, static_cast<int32_t>(rng() % 3 ? 0 : rng() % 1000000000),
                                           static_cast<int32_t>(rng() % 3) * 1800);
        f.ETag = text(8);
        // A 32-bit draw minus 2^31 spreads numbers over [-2^31, 2^31), so about half are negative.
        f.Number = static_cast<int64_t>(rng()) - (1LL << 31);
        f.Title = text(20);
        f.State = rng() % 2 ? "open" : "closed";
        f.Author = text(3);
        for (size_t i = rng() % 3; i > 0; --i) f.Labels.push_back(text(6));
        for (size_t i = rng() % 3; i > 0; --i) f.Assignees.push_back(text(2));
        f.Milestone = text(2);
        f.URL = text(4);
        // About one CreatedAt in five is the zero time, which exercises its written form.
        f.CreatedAt = rng() % 5 ? util::Time::FromUnix(1600000000 + round, 0, 0) : util::Time();
        // Fewer than 1000 nanoseconds give a fraction below one microsecond, with a -01:00 offset.
        f.UpdatedAt = util::Time::FromUnix(1650000000, static_cast<int32_t>(rng() % 1000), -3600);
        f.Body = text(200);
        for (size_t i = rng() % 4; i > 0; --i) {
            f.Comments.push_back({static_cast<int64_t>(rng()), text(2), text(50),
                                  util::Time::FromUnix(1700000000, 5, 0), util::Time::FromUnix(1700000001, 0, 0)});
        }
        files.push_back(f);
    }
    for (const auto& f : files) {
        for (int indent : {2, 0}) {
            const std::string json = EncodeItemFile(f, indent);
            // Starting non-empty checks that the fast path appends instead of replacing.
            std::string fast = "prefix";
            ASSERT_TRUE(AppendIndexElementFromJSON(fast, json)) << json;
            // The direct copy must equal decoding plus re-rendering, byte for byte.
            EXPECT_EQ(fast, "prefix" + DecodedElement(json)) << json;
        }
    }
}

TEST(IndexElementTest, OtherFormsAreLeftToTheDecoder) {
    // Each is valid input for the decoder; copying it would give other bytes
    // than decoding, or it is not in the order the element is written.
    const std::string base =
        R"("number":1,"title":"t","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z")";
    const char* others[] = {
        R"({"title":"t","number":1,"state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"number":2,"title":"t","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"a\/b","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"\u0041","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"\u003C","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"\b","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"<","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"\ud83d\ude00","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":-0,"title":"t","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":null,"state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"t","state":"open","created_at":"2024-01-01T00:00:00.000Z","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"t","state":"open","created_at":"2024-01-01T00:00:00+00:00","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"t","state":"open","updated_at":"2024-01-01T00:00:00Z"})",
        R"({"number":1,"title":"t","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","extra":1})",
        R"({"number":1,"title":"t","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","comments":[{"body":"b"}]})",
        R"({"number":1,"title":"t","state":"open","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","comments":[{"created_at":"2024-01-01T00:00:00Z","id":1}]})",
        R"({"number":1,"title":"t","state":"open","labels":["a",null],"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})",
        "{\"number\":1,\"title\":\"\xe2\x80\xa8\",\"state\":\"open\",\"created_at\":\"2024-01-01T00:00:00Z\","
        "\"updated_at\":\"2024-01-01T00:00:00Z\"}",
        "{\"number\":1,\"title\":\"\xff\",\"state\":\"open\",\"created_at\":\"2024-01-01T00:00:00Z\","
        "\"updated_at\":\"2024-01-01T00:00:00Z\"}",
    };
    for (const char* json : others) {
        std::string out = "kept";
        // After a refusal the output must be exactly what it was, so falling back to the decoder
        // needs no cleanup.
        EXPECT_FALSE(AppendIndexElementFromJSON(out, json)) << json;
        EXPECT_EQ(out, "kept");
        EXPECT_FALSE(DecodedElement(json).empty()) << json;  // the decoder takes it
    }
    // Blanks anywhere between tokens are fine.
    const std::string spaced =
        " {\n\t\"number\" : 1 ,\r\"title\":\"t\" , " + base.substr(base.find("\"state\"")) + " } \n";
    std::string out;
    ASSERT_TRUE(AppendIndexElementFromJSON(out, spaced));
    // The spaced input must still copy to the same bytes the decoder path writes.
    EXPECT_EQ(out, DecodedElement(spaced));
}

}  // namespace
}  // namespace ruvo::github
