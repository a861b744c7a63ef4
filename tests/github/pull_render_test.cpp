/*
 * Tests the pull request file format from several sides: Markdown rendering against a golden file
 * and a minimal case, a JSON encode/decode round trip with a fixed member order, rejection of
 * mistyped JSON, the element appended to an index array, and conversion of REST answers. FullPull
 * builds the fully populated fixture that the golden, round-trip and index tests share, so
 * changing it means regenerating the golden pull_7.md under RUVO_TESTDATA.
 */
#include "github/pull_render.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "github/pull.hpp"
#include "util/json.hpp"

#ifndef RUVO_TESTDATA
#error RUVO_TESTDATA must name the test data directory
#endif

namespace ruvo::github {
namespace {

// Parses an RFC 3339 literal for fixtures; every call in this file passes a well-formed one.
util::Time T(const char* text) { return *util::ParseRFC3339(text); }

// Reads the whole file in binary mode. A missing file gives an empty string, which the golden test
// rejects before comparing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A merged pull request with every member set: a description, two verdicts
// and a bare "commented" review, conversation comments between them, two
// threads on two files (one resolved, one with a reply and a hunk holding a
// fence), and an outdated thread on the first file.
GitHubPullItemFile FullPull() {
    GitHubPullItemFile f;
    // An offset and fractional seconds check that times are normalised: this one is 11:00:00.250
    // UTC.
    f.FetchedAt = T("2024-03-05T12:00:00.250+01:00");
    f.Number = 7;
    f.Title = "Retry: on 502";
    f.State = "closed";
    f.Draft = false;
    f.Merged = true;
    f.Author = "alice";
    f.Labels = {"enhancement"};
    f.Assignees = {"alice"};
    f.RequestedReviewers = {"dave"};
    f.Milestone = "v1.0";
    f.Base = "main";
    f.Head = "retry-502";
    f.URL = "https://github.com/acme/widgets/pull/7";
    f.CreatedAt = T("2024-03-01T09:00:00Z");
    f.UpdatedAt = T("2024-03-04T10:00:00Z");
    f.ClosedAt = T("2024-03-04T10:00:00Z");
    f.MergedAt = T("2024-03-04T10:00:00Z");
    f.Body = "Retries a request that got 502.";
    // Conversation comments, each given as id, author, body, created and updated times.
    f.Comments = {{2001, "carol", "Does this cover 503?", T("2024-03-01T10:00:00Z"), T("2024-03-01T10:00:00Z")},
                  {2002, "alice", "It does now.", T("2024-03-03T09:00:00Z"), T("2024-03-03T09:00:00Z")}};
    // Reviews, each given as id, author, state, body and submission time; 3002 has an empty body.
    f.Reviews = {{3001, "bob", "CHANGES_REQUESTED", "Please add a limit.", T("2024-03-02T08:00:00Z")},
                 {3002, "bob", "COMMENTED", "", T("2024-03-02T08:05:00Z")},
                 {3003, "bob", "APPROVED", "Looks good.", T("2024-03-03T12:00:00Z")}};
    // Comment 4002 replies to 4001 on the same path, line and hunk, forming one resolved thread.
    // Comment 4003's hunk contains a ``` fence. Comment 4004 has only an OriginalLine (Line stays
    // 0), making it the outdated thread.
    f.ReviewComments = {
        {.ID = 4001,
         .ReviewID = 3001,
         .Author = "bob",
         .Body = "No limit on the retries?",
         .Path = "src/http.cpp",
         .Line = 42,
         .OriginalLine = 42,
         .DiffHunk =
             "@@ -40,3 +40,5 @@ Status Get()\n   auto r = Send();\n+  while (r.status == 502)\n+    r = Send();",
         .Resolved = true,
         .CreatedAt = T("2024-03-02T08:00:00Z"),
         .UpdatedAt = T("2024-03-02T08:00:00Z")},
        {.ID = 4002,
         .InReplyTo = 4001,
         .Author = "alice",
         .Body = "Three at most now.",
         .Path = "src/http.cpp",
         .Line = 42,
         .OriginalLine = 42,
         .DiffHunk =
             "@@ -40,3 +40,5 @@ Status Get()\n   auto r = Send();\n+  while (r.status == 502)\n+    r = Send();",
         .CreatedAt = T("2024-03-03T09:05:00Z"),
         .UpdatedAt = T("2024-03-03T09:05:00Z")},
        {.ID = 4003,
         .ReviewID = 3002,
         .Author = "bob",
         .Body = "Say `502` in the docs.",
         .Path = "README.md",
         .Line = 3,
         .OriginalLine = 3,
         .DiffHunk = "@@ -1,2 +1,3 @@\n ```sh\n+retry\n ```",
         .CreatedAt = T("2024-03-02T08:05:00Z"),
         .UpdatedAt = T("2024-03-02T08:05:00Z")},
        {.ID = 4004,
         .ReviewID = 3001,
         .Author = "bob",
         .Body = "Old name.",
         .Path = "src/http.cpp",
         .OriginalLine = 10,
         .DiffHunk = "@@ -10 +10 @@\n-int tries;",
         .CreatedAt = T("2024-03-02T08:00:00Z"),
         .UpdatedAt = T("2024-03-02T08:00:00Z")},
    };
    return f;
}

TEST(PullRenderTest, MarkdownMatchesGoldenFile) {
    const std::string golden = ReadFile(std::string(RUVO_TESTDATA) + "/pull_7.md");
    ASSERT_FALSE(golden.empty());
    // Compared byte for byte, so any change to spacing or order in the renderer shows up here.
    EXPECT_EQ(RenderPullMarkdown(FullPull()), golden);
}

TEST(PullRenderTest, SparsePullLeavesOutEmptySections) {
    GitHubPullItemFile f;
    f.Number = 1;
    f.Title = "yes";
    f.State = "open";
    f.Draft = true;
    f.URL = "u";
    f.CreatedAt = f.UpdatedAt = T("2024-01-01T00:00:00Z");
    // A pending review is the reviewer's unsubmitted draft.
    f.Reviews = {{1, "bob", "PENDING", "draft text", {}}};
    // The PENDING review does not appear, and neither do empty lists or unset times. Draft and
    // merged are always written, and the front matter is followed by one blank line.
    EXPECT_EQ(RenderPullMarkdown(f),
              "---\nnumber: 1\ntitle: \"yes\"\nstate: open\ndraft: true\nmerged: false\nurl: u\n"
              "created_at: 2024-01-01T00:00:00Z\nupdated_at: 2024-01-01T00:00:00Z\n---\n\n");
}

TEST(PullItemFileTest, RoundTripKeepsEveryMemberInOrder) {
    const GitHubPullItemFile f = FullPull();
    const std::string encoded = EncodePullItemFile(f, 2);
    auto back = DecodePullItemFile(encoded);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Re-encoding the decoded value must give the same bytes, which proves that decoding loses
    // nothing the encoder writes.
    EXPECT_EQ(EncodePullItemFile(*back, 2), encoded);
    EXPECT_EQ(RenderPullMarkdown(*back), RenderPullMarkdown(f));
    ASSERT_EQ(back->ReviewComments.size(), 4u);
    EXPECT_EQ(back->ReviewComments[0].Resolved, std::optional<bool>(true));
    // Resolved is tri-state: an unset value stays nullopt after the round trip rather than turning
    // into false.
    EXPECT_EQ(back->ReviewComments[1].Resolved, std::nullopt);

    // Members in the documented order; empty ones left out.
    auto doc = nlohmann::ordered_json::parse(encoded);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    // "draft" is missing because FullPull sets it to false, while "merged" is present because it
    // is true.
    EXPECT_EQ(keys, (std::vector<std::string>{"fetched_at", "number",     "title",
                                              "state",      "merged",     "author",
                                              "labels",     "assignees",  "requested_reviewers",
                                              "milestone",  "base",       "head",
                                              "url",        "created_at", "updated_at",
                                              "closed_at",  "merged_at",  "body",
                                              "comments",   "reviews",    "review_comments"}));
    GitHubPullItemFile bare;
    bare.Number = 3;
    bare.Title = "t";
    bare.State = "open";
    // Without the second argument the output is compact. The three timestamps are written even at
    // the zero time, as 0001-01-01T00:00:00Z.
    EXPECT_EQ(EncodePullItemFile(bare),
              "{\"fetched_at\":\"0001-01-01T00:00:00Z\",\"number\":3,\"title\":\"t\",\"state\":\"open\","
              "\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}");
}

TEST(PullItemFileTest, DecodeRejectsWrongTypes) {
    // In order: a non-object top level, a number given as a string, an integer for a bool, a
    // non-string label, a non-object review, a string line, an unparseable time, and truncated
    // JSON.
    for (const char* bad :
         {"[]", "{\"number\":\"7\"}", "{\"draft\":1}", "{\"labels\":[1]}", "{\"reviews\":[\"x\"]}",
          "{\"review_comments\":[{\"line\":\"4\"}]}", "{\"created_at\":\"yesterday\"}", "{\"title\":"}) {
        EXPECT_FALSE(DecodePullItemFile(bad).has_value()) << bad;
    }
    // Null members are tolerated, and so is an unknown key with an object value.
    auto nulls = DecodePullItemFile("{\"number\":5,\"title\":null,\"labels\":null,\"future\":{\"a\":1}}");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->Number, 5);
}

TEST(PullIndexElementTest, CarriesTheIssueMembersAndThePullRequestOnes) {
    std::string element;
    AppendPullIndexElement(element, FullPull());
    // The element is a fragment meant to follow others inside an array, so it is wrapped in
    // brackets to parse it alone.
    auto doc = util::ParseJSON("[" + element + "\n]");
    ASSERT_TRUE(doc.has_value());
    const auto& e = (*doc)[0];
    EXPECT_EQ(e.at("number"), 7);
    EXPECT_EQ(e.at("merged"), true);
    EXPECT_EQ(e.at("draft"), false);
    EXPECT_EQ(e.at("labels"), nlohmann::json::array({"enhancement"}));
    EXPECT_EQ(e.at("requested_reviewers"), nlohmann::json::array({"dave"}));
    EXPECT_EQ(e.at("base"), "main");
    EXPECT_EQ(e.at("head"), "retry-502");
    EXPECT_EQ(e.at("merged_at"), "2024-03-04T10:00:00Z");
    EXPECT_EQ(e.at("reviews").size(), 3u);
    EXPECT_EQ(e.at("reviews")[0].at("state"), "CHANGES_REQUESTED");
    EXPECT_EQ(e.at("review_comments")[0].at("resolved"), true);
    EXPECT_EQ(e.at("review_comments")[0].at("path"), "src/http.cpp");
    EXPECT_EQ(element.substr(0, 3), "\n  ");
}

TEST(PullConvertTest, RestAnswers) {
    auto detail = ConvertPullDetail(nlohmann::json::parse(R"({"number": 7, "state": "closed", "draft": true,
        "merged": false, "merged_at": "2024-03-04T10:00:00Z", "requested_reviewers": [{"login": "dave"}],
        "base": {"ref": "main"}, "head": {"ref": "x"}, "review_comments": 3})"));
    // Here the REST answer says merged: false, yet its merged_at time sets Merged.
    EXPECT_TRUE(detail.Merged) << "a merge time means merged";
    EXPECT_TRUE(detail.Draft);
    EXPECT_EQ(detail.RequestedReviewers, std::vector<std::string>{"dave"});
    // In a pull request answer, review_comments is a count rather than a list.
    EXPECT_EQ(detail.ReviewCommentCount, 3);
    auto c = ConvertReviewComment(nlohmann::json::parse(
        R"({"id": 9, "in_reply_to_id": 8, "line": null, "original_line": 4, "path": "a", "user": {"login": "b"}})"));
    EXPECT_EQ(c.InReplyTo, 8);
    // A null line converts to 0.
    EXPECT_EQ(c.Line, 0);
    EXPECT_EQ(c.OriginalLine, 4);
    EXPECT_EQ(c.Resolved, std::nullopt) << "GitHub's answers do not say";
    // Only a pulls URL ending in an all-digit number yields that number; an issues URL, a missing
    // number or a trailing non-digit gives 0.
    for (auto [url, want] : {std::pair{"https://api.github.com/repos/o/r/pulls/12", 12},
                             std::pair{"https://api.github.com/repos/o/r/issues/12", 0},
                             std::pair{"https://api.github.com/repos/o/r/pulls/", 0},
                             std::pair{"https://api.github.com/repos/o/r/pulls/1x", 0}}) {
        EXPECT_EQ(PullNumberFromURL(url), want) << url;
    }
}

}  // namespace
}  // namespace ruvo::github
