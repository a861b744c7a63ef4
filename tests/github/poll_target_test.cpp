// The issue poll target with a real store, path index and HTTP client
// against the sample GitHub server.
#include "github/poll_target.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "github/provider.hpp"
#include "github/pull.hpp"
#include "github/render.hpp"
#include "polling/scheduler.hpp"
#include "store/shadow_store.hpp"
#include "support/github_server.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::github {
namespace {

using namespace std::chrono_literals;
using sample::SampleGitHub;
using sample::SampleIssue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SampleGitHubServer;

util::Time Day(int d, int h = 0) { return util::Time::FromUnix(1704067200 + (d - 1) * 86400 + h * 3600); }

// The provider side the scheduler asks: the repository's latest activity.
class RepoProvider : public core::Provider {
public:
    explicit RepoProvider(std::shared_ptr<IssueClientInterface> issues) : issues_(std::move(issues)) {}
    std::string Name() const override { return "github"; }
    Result<util::Time> LastActivityAt(const util::Context& ctx) override { return issues_->LatestActivityAt(ctx); }

private:
    std::shared_ptr<IssueClientInterface> issues_;
};

// The store side with trouble on demand: writes of chosen issues fail, and
// the poll's context is cancelled after a number of writes.
class FaultyWriter : public core::ShadowWriter {
public:
    explicit FaultyWriter(std::shared_ptr<core::ShadowWriter> inner) : inner_(std::move(inner)) {}
    Status WriteItem(std::string_view service, std::string_view id, std::string_view data) override {
        if (Failing.contains(std::string(id))) return Fail(Error("disk full"));
        auto s = inner_->WriteItem(service, id, data);
        if (CancelAfter > 0 && --CancelAfter == 0) Cancel.Cancel();
        return s;
    }
    Result<core::ItemBytes> GetItem(std::string_view service, std::string_view id) override {
        return inner_->GetItem(service, id);
    }
    Result<std::vector<std::string>> ListItems(std::string_view service) override { return inner_->ListItems(service); }
    Result<core::ProviderMeta> GetProviderMeta() override { return inner_->GetProviderMeta(); }
    Status SetProviderMeta(const core::ProviderMeta& meta) override { return inner_->SetProviderMeta(meta); }

    std::set<std::string> Failing;
    int CancelAfter = 0;
    util::Context Cancel = util::Context::Background();

private:
    std::shared_ptr<core::ShadowWriter> inner_;
};

// Passes everything to the real client and runs `afterIssues` once, after
// the first page of the issue listing came back.
class Interpose : public IssueClientInterface {
public:
    Interpose(std::shared_ptr<IssueClientInterface> inner, std::function<void()> afterIssues)
        : inner_(std::move(inner)), afterIssues_(std::move(afterIssues)) {}
    Result<std::vector<Issue>> List(const util::Context& c, std::string_view s) override { return inner_->List(c, s); }
    Result<std::vector<Issue>> ListUpdatedSince(const util::Context& c, std::string_view s,
                                                const util::Time& t) override {
        return inner_->ListUpdatedSince(c, s, t);
    }
    Result<Issue> Get(const util::Context& c, int64_t n) override { return inner_->Get(c, n); }
    Result<ConditionalIssue> GetWithETag(const util::Context& c, int64_t n, std::string_view tag) override {
        return inner_->GetWithETag(c, n, tag);
    }
    Result<std::vector<Comment>> ListComments(const util::Context& c, int64_t n) override {
        return inner_->ListComments(c, n);
    }
    Result<util::Time> LatestActivityAt(const util::Context& c) override { return inner_->LatestActivityAt(c); }
    Result<ConditionalTime> LatestActivityAtIfChanged(const util::Context& c, std::string_view tag) override {
        return inner_->LatestActivityAtIfChanged(c, tag);
    }
    Result<ListPage<ListedIssue>> ListIssuesPage(const util::Context& c, const PageRequest& r) override {
        auto page = inner_->ListIssuesPage(c, r);
        if (afterIssues_) std::exchange(afterIssues_, nullptr)();
        return page;
    }
    Result<ListPage<RepoComment>> ListRepoCommentsPage(const util::Context& c, const PageRequest& r) override {
        return inner_->ListRepoCommentsPage(c, r);
    }
    std::optional<RateLimitInfo> LastRateLimit() const override { return inner_->LastRateLimit(); }
    util::Time BlockedUntil() const override { return inner_->BlockedUntil(); }

private:
    std::shared_ptr<IssueClientInterface> inner_;
    std::function<void()> afterIssues_;
};

class PollTargetTest : public ::testing::Test {
protected:
    std::shared_ptr<IssueClient> NewIssueClient(util::HttpClientOptions http = {}) {
        return std::make_shared<IssueClient>(
            NewClient(SampleGitHubServer::kToken,
                      {.BaseURL = github_.URL(), .HTTP = std::shared_ptr<util::HttpClient>(util::NewHttpClient(http))}),
            "octo", "hello");
    }

    std::unique_ptr<GitHubIssuePollTarget> Target(std::shared_ptr<IssueClientInterface> issues = nullptr,
                                                  std::shared_ptr<core::ShadowWriter> writer = nullptr,
                                                  PollTargetOptions options = {}) {
        if (!issues) issues = issues_;
        if (!writer) writer = store_->CreateWriter("github", "octo", "hello");
        return std::make_unique<GitHubIssuePollTarget>(std::make_shared<RepoProvider>(issues), "hello", issues,
                                                       std::move(writer), index_, logger_, std::move(options));
    }

    // What the per-issue requests give for issue `number`: the conditional
    // single-issue answer and the issue's own comment list.
    GitHubIssueItemFile PerIssueFile(int64_t number) {
        auto fetched = issues_->GetWithETag(util::Context::Background(), number, "");
        EXPECT_TRUE(fetched) << fetched.error().message();
        auto comments = issues_->ListComments(util::Context::Background(), number);
        EXPECT_TRUE(comments) << comments.error().message();
        return NewGitHubIssueItemFile(*fetched->Issue, *comments, fetched->ETag);
    }

    // Every stored item file equals what the per-issue requests give, apart
    // from fetched_at and etag, for the same set of issues; so do the
    // Markdown and the index built from them, byte for byte.
    void ExpectSameAsPerIssueRequests(const std::vector<int64_t>& numbers) {
        std::vector<IndexEntry> stored, reference;
        auto ids = store_->ListItems("github", "octo", "hello", "issues");
        ASSERT_TRUE(ids);
        std::vector<std::string> want;
        for (int64_t n : numbers) want.push_back(std::to_string(n));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(*ids, want) << "the same issues both ways";
        for (int64_t n : numbers) {
            SCOPED_TRACE(n);
            auto file = DecodeItemFile(ItemFile(n));
            ASSERT_TRUE(file) << "stored";
            GitHubIssueItemFile ref = PerIssueFile(n);
            ref.FetchedAt = file->FetchedAt;
            ref.ETag.clear();
            EXPECT_EQ(file->ETag, "") << "issues built from the listing have no tag";
            EXPECT_EQ(ItemFile(n), EncodeItemFile(ref, 2));
            EXPECT_EQ(RenderIssueMarkdown(*file), RenderIssueMarkdown(ref));
            stored.push_back(ConvertToIndexEntry(*file));
            reference.push_back(ConvertToIndexEntry(ref));
        }
        EXPECT_EQ(GenerateIndexJSON(stored), GenerateIndexJSON(reference));
    }

    core::PollResult Poll(core::PollTarget& target, const util::Context& ctx = util::Context::Background()) {
        core::PollResult r;
        auto s = target.Poll(ctx, r);
        EXPECT_TRUE(s) << s.error().message();
        return r;
    }

    // Five issues: 3 open and 2 closed, plus a pull request; issue 1 has two
    // comments. Creation and update orders differ.
    void SeedFive() {
        github_->AddIssue("octo", "hello",
                          {.Title = "One",
                           .Body = "first <body>",
                           .User = "alice",
                           .Labels = {"bug"},
                           .CreatedAt = Day(1),
                           .UpdatedAt = Day(10),
                           .Comments = {{.User = "bob", .Body = "me too", .CreatedAt = Day(2)},
                                        {.User = "carol", .Body = "fixed", .CreatedAt = Day(3)}}});
        github_->AddIssue("octo", "hello", {.Title = "Two", .CreatedAt = Day(2), .UpdatedAt = Day(4)});
        github_->AddIssue("octo", "hello",
                          {.Title = "Three", .State = "closed", .CreatedAt = Day(3), .UpdatedAt = Day(8)});
        github_->AddIssue("octo", "hello",
                          {.Title = "PR", .PullRequest = true, .CreatedAt = Day(4), .UpdatedAt = Day(12)});
        github_->AddIssue("octo", "hello",
                          {.Title = "Five", .State = "closed", .CreatedAt = Day(5), .UpdatedAt = Day(6)});
        github_->AddIssue("octo", "hello", {.Title = "Six", .CreatedAt = Day(6), .UpdatedAt = Day(7)});
    }

    std::string ItemFile(int number) {
        auto r = util::ReadFile(*store_->ItemPath("github", "octo", "hello", "issues", std::to_string(number)));
        return r ? *r : std::string();
    }

    util::Time Mark() { return store_->GetProviderMeta("github", "octo", "hello")->LatestIssueUpdatedAt; }

    testing::TempDir dir_;
    SampleGitHubServer github_;
    std::shared_ptr<logging::StringSink> sink_ = std::make_shared<logging::StringSink>();
    logging::Logger logger_{sink_, logging::Level::Debug};
    std::unique_ptr<store::ShadowStore> store_ = std::make_unique<store::ShadowStore>(dir_ / "shadow");
    std::shared_ptr<PathIndex> index_ =
        std::make_shared<PathIndex>(PathIndexFile(dir_ / "shadow", "github", "octo", "hello"));
    std::shared_ptr<IssueClient> issues_ = NewIssueClient();
};

TEST_F(PollTargetTest, FirstPollStoresEveryIssue) {
    SeedFive();
    auto target = Target();
    EXPECT_TRUE(target->IsFirstFetch());
    auto r = Poll(*target);
    EXPECT_EQ(r.Fetched, 5);
    EXPECT_EQ(r.Updated, 5);
    EXPECT_EQ(r.New, 5);
    EXPECT_EQ(Mark(), Day(10)) << "the largest updated_at stored";
    EXPECT_THAT(index_->List("issues/open"), ElementsAre("1", "2", "6"));
    EXPECT_THAT(index_->List("issues/closed"), ElementsAre("3", "5"));
    EXPECT_TRUE(std::filesystem::exists(index_->Path())) << "the index is persisted";
    EXPECT_TRUE(ItemFile(4).empty()) << "pull requests never enter the store";
    EXPECT_THAT(ItemFile(1), HasSubstr("\n  \"number\": 1,\n")) << "two-space indentation";
    EXPECT_FALSE(store_->IsCacheLoaded("github", "octo", "hello")) << "a first sync keeps nothing in memory";
    EXPECT_EQ(store_->TotalCacheSize(), 0);

    // One page of issues and one of comments: no single-issue request.
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListIssues), 1);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListRepoComments), 1);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kGetIssue), 0);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListComments), 0);
    ExpectSameAsPerIssueRequests({1, 2, 3, 5, 6});

    target->MarkFirstFetchDone();
    EXPECT_FALSE(target->IsFirstFetch());
    Poll(*target);
    EXPECT_TRUE(store_->IsCacheLoaded("github", "octo", "hello")) << "later polls read through the cache";
}

// Many pages of issues and comments, pull requests with comments among
// them, issues updated in runs of the same second: every issue and comment
// arrives, none of a pull request's, and the files are those the per-issue
// requests give.
TEST_F(PollTargetTest, LargeFirstSyncEqualsPerIssueRequests) {
    std::vector<int64_t> numbers;
    for (int n = 1; n <= 260; ++n) {
        SampleIssue issue{.Title = "Issue " + std::to_string(n),
                          .Body = n % 5 ? "body" : "",
                          .State = n % 4 ? "open" : "closed",
                          .Labels = {"l" + std::to_string(n % 3)},
                          .PullRequest = n % 13 == 0,
                          .CreatedAt = Day(1).Add(n * 1min),
                          // Runs of 150 issues share a second at first.
                          .UpdatedAt = n <= 150 ? Day(20) : Day(20).Add(n * 1s)};
        for (int c = 0; c < n % 4; ++c)
            issue.Comments.push_back({.User = "u" + std::to_string(c),
                                      .Body = "comment " + std::to_string(c),
                                      .CreatedAt = Day(1).Add(n * 1min + c * 1s)});
        github_->AddIssue("octo", "hello", std::move(issue));
        if (n % 13 != 0) numbers.push_back(n);
    }
    auto r = Poll(*Target());
    EXPECT_EQ(r.New, static_cast<int>(numbers.size()));
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kGetIssue), 0);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListComments), 0) << "every comment came with the listing";
    EXPECT_LE(github_->RequestCount(SampleGitHub::kListIssues), 4);
    ExpectSameAsPerIssueRequests(numbers);
}

// After the first sync, one poll settles on the new mark; from then on a
// poll in which nothing changed is answered 304 throughout (GitHub does not
// count those) and writes nothing.
TEST_F(PollTargetTest, IdlePollsCostNoQuota) {
    SeedFive();
    auto target = Target();
    Poll(*target);
    Poll(*target);
    const std::string before = ItemFile(1);
    const auto meta = *store_->GetProviderMeta("github", "octo", "hello");
    github_->ResetCounts();

    auto r = Poll(*target);
    EXPECT_EQ(r.Updated, 0);
    EXPECT_EQ(r.New, 0);
    EXPECT_EQ(github_->ChargedRequests(), 0);
    EXPECT_EQ(github_->UnchargedRequests(), 2) << "the issue and the comment listing, both 304";
    EXPECT_EQ(ItemFile(1), before);
    EXPECT_EQ(*store_->GetProviderMeta("github", "octo", "hello"), meta) << "nothing written";

    // The activity probe as well, through the provider with a store.
    auto provider = std::make_shared<GitHubProvider>(nullptr, issues_, "octo", "hello",
                                                     store_->CreateWriter("github", "octo", "hello"));
    auto first = provider->LastActivityAt(util::Context::Background());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Day(12)) << "a pull request's update is activity";
    github_->ResetCounts();
    auto again = provider->LastActivityAt(util::Context::Background());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, Day(12));
    EXPECT_EQ(github_->ChargedRequests(), 0);
    EXPECT_EQ(github_->UnchargedRequests(), 1);
}

TEST_F(PollTargetTest, ChangedIssuesCostTheListingsOnly) {
    SeedFive();
    auto target = Target();
    Poll(*target);
    Poll(*target);
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 2, {.State = "closed", .UpdatedAt = Day(11)}));
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 6, {.Title = "Six, renamed", .UpdatedAt = Day(11, 1)}));
    ASSERT_TRUE(github_->AddComment("octo", "hello", 1, {.User = "dave", .Body = "again", .CreatedAt = Day(13)}));
    github_->ResetCounts();

    auto r = Poll(*target);
    EXPECT_EQ(r.Updated, 3);
    EXPECT_EQ(r.New, 0);
    EXPECT_EQ(github_->TotalRequests(), 2) << "one page of issues, one of comments";
    EXPECT_TRUE(index_->Has("issues/closed", "2"));
    EXPECT_FALSE(index_->Has("issues/open", "2"));
    EXPECT_EQ(DecodeItemFile(ItemFile(6))->Title, "Six, renamed");
    auto one = DecodeItemFile(ItemFile(1));
    ASSERT_EQ(one->Comments.size(), 3u);
    EXPECT_EQ(one->Comments[2].Body, "again");
    EXPECT_EQ(Mark(), Day(13));
    ExpectSameAsPerIssueRequests({1, 2, 3, 5, 6});
}

// GitHub's times have whole seconds: a second change within the second of
// the stored copy's updated_at is not taken for "unchanged".
TEST_F(PollTargetTest, ChangeWithinTheSameSecondIsNotMissed) {
    SeedFive();
    auto target = Target();
    Poll(*target);
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 1, {.Title = "One, again", .UpdatedAt = Day(10)}));
    auto r = Poll(*target);
    EXPECT_EQ(r.Updated, 1);
    EXPECT_EQ(DecodeItemFile(ItemFile(1))->Title, "One, again");
}

TEST_F(PollTargetTest, EditedAndDeletedCommentsFollow) {
    SeedFive();
    auto target = Target();
    Poll(*target);
    auto one = DecodeItemFile(ItemFile(1));
    const int64_t first = one->Comments[0].ID;
    const int64_t second = one->Comments[1].ID;

    // An edit leaves the issue's updated_at alone: only the comment listing
    // shows it.
    ASSERT_TRUE(github_->EditComment("octo", "hello", first, "me too, edited", Day(14)));
    Poll(*target);
    one = DecodeItemFile(ItemFile(1));
    ASSERT_EQ(one->Comments.size(), 2u);
    EXPECT_EQ(one->Comments[0].Body, "me too, edited");

    // A deletion changes the issue; its stored comments no longer add up to
    // the listed count, so its own list is fetched.
    ASSERT_TRUE(github_->DeleteComment("octo", "hello", second, Day(15)));
    github_->ResetCounts();
    Poll(*target);
    one = DecodeItemFile(ItemFile(1));
    ASSERT_EQ(one->Comments.size(), 1u);
    EXPECT_EQ(one->Comments[0].ID, first);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListComments), 1);
    ExpectSameAsPerIssueRequests({1, 2, 3, 5, 6});
}

// A comment that arrives between the issue listing and the comment listing
// is in the store after the next poll at the latest, and no issue is ever
// written with some of its comments missing.
TEST_F(PollTargetTest, CommentAddedDuringAPollIsNeverLost) {
    SeedFive();
    auto late = std::make_shared<Interpose>(issues_, [this] {
        ASSERT_TRUE(github_->AddComment("octo", "hello", 2, {.Body = "late", .CreatedAt = Day(16)}));
    });
    Poll(*Target(late));
    auto two = DecodeItemFile(ItemFile(2));
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->Comments.empty() || two->Comments.back().Body == "late");
    Poll(*Target());
    two = DecodeItemFile(ItemFile(2));
    ASSERT_EQ(two->Comments.size(), 1u);
    EXPECT_EQ(two->Comments[0].Body, "late");
    ExpectSameAsPerIssueRequests({1, 2, 3, 5, 6});
}

TEST_F(PollTargetTest, PullRequestCommentsNeverEnterTheStore) {
    SeedFive();
    ASSERT_TRUE(github_->AddComment("octo", "hello", 4, {.Body = "review note", .CreatedAt = Day(12)}));
    auto target = Target();
    Poll(*target);
    ASSERT_TRUE(github_->AddComment("octo", "hello", 4, {.Body = "second note", .CreatedAt = Day(17)}));
    Poll(*target);
    EXPECT_TRUE(ItemFile(4).empty());
    for (int n : {1, 2, 3, 5, 6}) {
        EXPECT_THAT(ItemFile(n), Not(HasSubstr("note"))) << n;
    }
}

// With pull requests kept: a pull request is stored in "pulls" with its
// conversation, reviews and review comments, for its own answer and its
// reviews; one whose request failed is left behind and the mark stays at
// it, so the next poll stores it; an unchanged one costs nothing.
TEST_F(PollTargetTest, PullRequestsFollowTheMarkRule) {
    github_->AddIssue("octo", "hello", {.Title = "One", .CreatedAt = Day(1), .UpdatedAt = Day(3)});
    SampleIssue pr{.Title = "Two", .Body = "the change", .PullRequest = true, .CreatedAt = Day(2), .UpdatedAt = Day(5)};
    pr.Reviews = {{.User = "bob", .State = "APPROVED", .Body = "ok", .SubmittedAt = Day(4)}};
    pr.ReviewComments = {
        {.User = "bob", .Body = "nit", .Path = "a.c", .Line = 3, .DiffHunk = "@@ -1 +1 @@\n+x", .CreatedAt = Day(4)}};
    pr.Comments = {{.User = "carol", .Body = "conversation", .CreatedAt = Day(4, 1)}};
    github_->AddIssue("octo", "hello", pr);
    github_->AddIssue("octo", "hello", {.Title = "Three", .CreatedAt = Day(3), .UpdatedAt = Day(9)});
    github_->InjectFailure("/repos/octo/hello/pulls/2", 500, 1);
    auto pullFile = [&] {
        auto r = util::ReadFile(*store_->ItemPath("github", "octo", "hello", "pulls", "2"));
        return r ? *r : std::string();
    };

    auto r = Poll(*Target(nullptr, nullptr, {.Pulls = true}));
    EXPECT_EQ(r.New, 2);
    EXPECT_THAT(sink_->Contents(), HasSubstr("msg=\"failed to fetch and store pull request\" number=2"));
    EXPECT_TRUE(pullFile().empty());
    EXPECT_EQ(Mark(), Day(5)) << "not past the pull request left behind";
    EXPECT_FALSE(ItemFile(1).empty());
    EXPECT_FALSE(ItemFile(3).empty());

    github_->ResetCounts();
    r = Poll(*Target(nullptr, nullptr, {.Pulls = true}));
    EXPECT_EQ(r.New, 1);
    EXPECT_EQ(Mark(), Day(9));
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kGetPull), 1);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListReviews), 1);
    // Its comments are older than the mark, so the listings since the mark
    // do not hold them: the counts do not add up and its own lists are read.
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListReviewComments), 1);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListComments), 1);
    auto file = DecodePullItemFile(pullFile());
    ASSERT_TRUE(file) << pullFile();
    EXPECT_EQ(file->Body, "the change");
    EXPECT_EQ(file->Head, "topic-2");
    ASSERT_EQ(file->Reviews.size(), 1u);
    EXPECT_EQ(file->Reviews[0].State, "APPROVED");
    ASSERT_EQ(file->ReviewComments.size(), 1u);
    EXPECT_EQ(file->ReviewComments[0].DiffHunk, "@@ -1 +1 @@\n+x");
    ASSERT_EQ(file->Comments.size(), 1u);
    EXPECT_EQ(file->Comments[0].Body, "conversation");
    EXPECT_TRUE(index_->Has("pulls/open", "2"));
    EXPECT_TRUE(ItemFile(2).empty()) << "no issue file for a pull request";

    // Listed again (`since` is inclusive) but unchanged: not asked for.
    github_->ResetCounts();
    Poll(*Target(nullptr, nullptr, {.Pulls = true}));
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kGetPull), 0);
}

// A first sync that lists no pull request never asks for the review-comment
// listing; a pull request that comes later is stored by the next poll with
// the review comments that listing holds.
TEST_F(PollTargetTest, AFirstSyncWithoutPullRequestsReadsNoReviewComments) {
    github_->AddIssue("octo", "hello", {.Title = "One", .CreatedAt = Day(1), .UpdatedAt = Day(3)});
    Poll(*Target(nullptr, nullptr, {.Pulls = true}));
    EXPECT_FALSE(ItemFile(1).empty());
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListRepoReviewComments), 0);

    SampleIssue pr{.Title = "Two", .PullRequest = true, .CreatedAt = Day(4), .UpdatedAt = Day(6)};
    pr.ReviewComments = {
        {.User = "bob", .Body = "nit", .Path = "a.c", .Line = 3, .DiffHunk = "@@ -1 +1 @@\n+x", .CreatedAt = Day(5)}};
    github_->AddIssue("octo", "hello", pr);
    github_->ResetCounts();
    Poll(*Target(nullptr, nullptr, {.Pulls = true}));
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListRepoReviewComments), 1);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListReviewComments), 0) << "the listing held it";
    auto data = util::ReadFile(*store_->ItemPath("github", "octo", "hello", "pulls", "2"));
    ASSERT_TRUE(data);
    auto file = DecodePullItemFile(*data);
    ASSERT_TRUE(file) << *data;
    ASSERT_EQ(file->ReviewComments.size(), 1u);
    EXPECT_EQ(file->ReviewComments[0].Body, "nit");
}

// Pull requests the mark passed while they were not kept are caught up
// once, when they are turned on; after that polls start at the mark again.
TEST_F(PollTargetTest, PullsTurnedOnLaterCatchUpOnce) {
    SeedFive();  // pull request 4, updated day 12
    github_->AddIssue("octo", "hello", {.Title = "Seven", .CreatedAt = Day(13), .UpdatedAt = Day(14)});
    Poll(*Target());
    ASSERT_EQ(Mark(), Day(14)) << "past the pull request";
    EXPECT_FALSE(index_->Has("pulls/open", "4"));

    github_->ResetCounts();
    auto r = Poll(*Target(nullptr, nullptr, {.Pulls = true}));
    EXPECT_EQ(r.New, 1);
    EXPECT_TRUE(index_->Has("pulls/open", "4"));
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kGetPull), 1);
    EXPECT_EQ(r.Updated, 1) << "the stored issues are unchanged";
    EXPECT_TRUE(store_->GetProviderMeta("github", "octo", "hello")->PullsSynced);

    github_->ResetCounts();
    Poll(*Target(nullptr, nullptr, {.Pulls = true}));
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kGetPull), 0);
    for (const auto& req : github_->Requests()) {
        if (req.Route == SampleGitHub::kListIssues) {
            EXPECT_THAT(req.Query, HasSubstr("since=")) << req.Query;
        }
    }
    // Off again: the next time they are on, they are caught up again.
    Poll(*Target());
    EXPECT_FALSE(store_->GetProviderMeta("github", "octo", "hello")->PullsSynced);
}

class DamagedItemTest : public PollTargetTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedItemTest, IsBuiltAgain) {
    SeedFive();
    Poll(*Target());
    // Issue 1 sits at the mark, so the next poll lists it again.
    ASSERT_TRUE(util::WriteFile(*store_->ItemPath("github", "octo", "hello", "issues", "1"), GetParam(), 0644));
    store_ = std::make_unique<store::ShadowStore>(dir_ / "shadow");  // as after a restart

    auto r = Poll(*Target());
    EXPECT_EQ(r.Updated, 1);
    EXPECT_EQ(r.New, 0) << "written over the existing file";
    auto one = DecodeItemFile(ItemFile(1));
    ASSERT_TRUE(one) << "repaired";
    EXPECT_EQ(one->Comments.size(), 2u) << "its own comment list, the stored one being gone";
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedItemTest,
                         ::testing::Values("{not json", R"(["valid JSON", "but no item file"])"));

// The high-water mark never passes an issue that a poll listed but did not
// store: the next poll stores every issue the first one missed.
TEST_F(PollTargetTest, CancelledFirstPollLosesNothing) {
    SeedFive();
    util::Context ctx = util::Context::Background().WithCancel();
    // Least recently updated first: 2 (day 4) and 5 (day 6) are stored, then
    // the poll is cancelled before 6 (day 7), 3 (day 8) and 1 (day 10).
    auto writer = std::make_shared<FaultyWriter>(store_->CreateWriter("github", "octo", "hello"));
    writer->CancelAfter = 2;
    writer->Cancel = ctx;
    auto target = Target(nullptr, writer);
    auto r = Poll(*target, ctx);
    EXPECT_EQ(r.Fetched, 5) << "the page's issues, all listed";
    EXPECT_EQ(r.Updated, 2);
    EXPECT_EQ(Mark(), Day(6)) << "no later than the oldest issue left behind";
    EXPECT_TRUE(std::filesystem::exists(index_->Path())) << "what was stored is indexed and persisted";
    EXPECT_TRUE(index_->Has("issues/closed", "5"));
    // Still a first fetch, also for a new target over the same files (a
    // restart or a reload), so an inactive repository is not skipped with
    // issues missing.
    target->MarkFirstFetchDone();
    EXPECT_TRUE(target->IsFirstFetch());
    EXPECT_TRUE(Target()->IsFirstFetch());

    auto next = Target();
    r = Poll(*next);
    EXPECT_EQ(r.New, 3);
    ExpectSameAsPerIssueRequests({1, 2, 3, 5, 6});
    EXPECT_EQ(Mark(), Day(10));
    EXPECT_FALSE(next->IsFirstFetch());
}

// A first sync stopped after some pages resumes at the page it reached and
// does not read the stored pages again.
TEST_F(PollTargetTest, StoppedFirstSyncResumesWhereItStopped) {
    for (int n = 1; n <= 250; ++n) {
        SampleIssue issue{.Title = "t", .CreatedAt = Day(1), .UpdatedAt = Day(2).Add(n * 1s)};
        if (n % 2) issue.Comments.push_back({.Body = "c", .CreatedAt = Day(1).Add(n * 1s)});
        github_->AddIssue("octo", "hello", std::move(issue));
    }
    util::Context ctx = util::Context::Background().WithCancel();
    auto target = Target();
    target->SetProgressFunc([&](const PollProgress& p) {
        EXPECT_TRUE(p.FirstSync);
        EXPECT_GE(p.Expected, 250) << "estimated from the first page's links";
        ctx.Cancel();  // as a daemon that stops after the first page
    });
    auto r = Poll(*target, ctx);
    EXPECT_EQ(r.New, 100);
    EXPECT_EQ(Mark(), Day(2).Add(100s));
    EXPECT_TRUE(Target()->IsFirstFetch());

    github_->ResetCounts();
    r = Poll(*Target());
    EXPECT_EQ(r.New, 150);
    EXPECT_EQ(r.Fetched, 151) << "only the issue at the mark is listed again";
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListIssues), 2);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListComments), 0) << "the comments were not lost either";
    for (const auto& q : github_->Requests()) {
        if (q.Route == SampleGitHub::kListIssues) {
            EXPECT_THAT(q.Query, Not(HasSubstr("&page="))) << q.Query;
        }
    }
    EXPECT_FALSE(Target()->IsFirstFetch());
    auto ids = store_->ListItems("github", "octo", "hello", "issues");
    EXPECT_EQ(ids->size(), 250u);
    auto last = DecodeItemFile(ItemFile(249));
    ASSERT_EQ(last->Comments.size(), 1u);
}

// A first sync leaves the token's last requests to its other users: at the
// reserve it waits for the reset (when that is near) and carries on; when
// the reset is far it stops, sends nothing until then, and resumes.
TEST_F(PollTargetTest, ReservePausesTheFirstSync) {
    for (int n = 1; n <= 250; ++n) github_->AddIssue("octo", "hello", {.Title = "t", .UpdatedAt = Day(2).Add(n * 1s)});
    // Far enough ahead that the paused polls below happen before it, even
    // on a loaded machine; the last poll waits for it in place.
    const int64_t reset = util::Time::Now().UnixSeconds() + 6;
    github_->SetRateLimit({.Limit = 100, .Remaining = 12, .Reset = reset});
    PollTargetOptions options;
    options.RateLimitReserve = 10;
    options.MaxWait = 0s;
    auto stopped = Target(nullptr, nullptr, options);
    std::vector<std::pair<int64_t, int64_t>> pauses;  // (until, reserve) as the hook saw them
    const auto hook = [&](const util::Time& until, int64_t reserve) {
        pauses.emplace_back(until.IsZero() ? 0 : until.UnixSeconds(), reserve);
    };
    stopped->SetPauseFunc(hook);
    auto r = Poll(*stopped);
    EXPECT_EQ(r.New, 100) << "two requests: a page of issues and its comments";
    EXPECT_THAT(sink_->Contents(), HasSubstr("msg=\"first sync paused: rate limit reserve reached\" project=hello "
                                             "remaining=10 reserve=10"));
    // The status tells until when, also after the poll ended.
    EXPECT_EQ(stopped->Report().PausedUntil.UnixSeconds(), reset);
    EXPECT_EQ(stopped->Report().RateLimitReserve, 10);
    EXPECT_EQ(pauses, (std::vector<std::pair<int64_t, int64_t>>{{reset, 10}}));
    auto target = Target(nullptr, nullptr, options);
    EXPECT_TRUE(target->IsFirstFetch());
    github_->ResetCounts();
    r = Poll(*target);
    EXPECT_EQ(r.New, 0);
    EXPECT_EQ(github_->TotalRequests(), 0) << "nothing is sent before the reset";
    EXPECT_EQ(target->Report().PausedUntil.UnixSeconds(), reset);

    // Waiting in place for a near reset; the pause ends with the next request.
    options.MaxWait = 60s;
    auto waiting = Target(nullptr, nullptr, options);
    pauses.clear();
    waiting->SetPauseFunc(hook);
    r = Poll(*waiting);
    EXPECT_EQ(r.New, 150);
    EXPECT_GE(util::Time::Now().UnixSeconds(), reset);
    EXPECT_EQ(pauses, (std::vector<std::pair<int64_t, int64_t>>{{reset, 10}, {0, 0}}));
    EXPECT_TRUE(waiting->Report().PausedUntil.IsZero());
    EXPECT_FALSE(Target()->IsFirstFetch());
    EXPECT_EQ(store_->ListItems("github", "octo", "hello", "issues")->size(), 250u);
}

TEST_F(PollTargetTest, RetryAfterIsHonoured) {
    SeedFive();
    github_->SetRetryAfter(429, 1);
    auto r = Poll(*Target());
    EXPECT_EQ(r.New, 5);
    EXPECT_THAT(sink_->Contents(), HasSubstr("msg=\"rate limited: waiting\""));
}

TEST_F(PollTargetTest, FailedIssueIsListedAgain) {
    SeedFive();
    auto writer = std::make_shared<FaultyWriter>(store_->CreateWriter("github", "octo", "hello"));
    writer->Failing = {"2"};  // updated day 4; the others succeed
    auto r = Poll(*Target(nullptr, writer));
    EXPECT_EQ(r.Fetched, 5);
    EXPECT_EQ(r.Updated, 4);
    EXPECT_THAT(sink_->Contents(), HasSubstr("level=WARN msg=\"failed to fetch and store issue\" number=2 "
                                             "error=\"failed to write item 2: disk full\""));
    EXPECT_TRUE(ItemFile(2).empty());
    EXPECT_EQ(Mark(), Day(4));
    EXPECT_TRUE(Target()->IsFirstFetch()) << "a first fetch that missed an issue is not done";

    r = Poll(*Target());
    EXPECT_EQ(r.New, 1);
    EXPECT_FALSE(ItemFile(2).empty());
    EXPECT_EQ(Mark(), Day(10));
    EXPECT_FALSE(Target()->IsFirstFetch());
}

TEST_F(PollTargetTest, FailedCommentListingWritesNothing) {
    SeedFive();
    github_->InjectFailure("/repos/octo/hello/issues/comments", 502, 1);
    core::PollResult r;
    auto s = Target()->Poll(util::Context::Background(), r);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("failed to list comments: GET "));
    for (int n : {1, 2, 3, 5, 6}) EXPECT_TRUE(ItemFile(n).empty()) << "nothing written without its comments";
    Poll(*Target());
    ExpectSameAsPerIssueRequests({1, 2, 3, 5, 6});
}

TEST_F(PollTargetTest, EmptyRepositoryWritesNothing) {
    github_->AddRepo("octo", "hello");
    auto target = Target();
    for (int i = 0; i < 2; ++i) {
        auto r = Poll(*target);
        EXPECT_EQ(r.Fetched + r.Updated + r.New, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "shadow/github/octo/hello")) << "no metadata, no index";
    target->MarkFirstFetchDone();
    EXPECT_FALSE(target->IsFirstFetch()) << "marked done even without issues";
}

TEST_F(PollTargetTest, PollFailures) {
    auto target = Target();
    // Unknown repository: the list fails and nothing is written.
    core::PollResult r;
    auto s = target->Poll(util::Context::Background(), r);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("failed to list issues: GET "));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "shadow/github/octo/hello"));

    std::filesystem::create_directories(dir_ / "shadow/github/octo/hello");
    ASSERT_TRUE(util::WriteFile(dir_ / "shadow/github/octo/hello/.provider.meta", "latest_issue_updated_at: [", 0644));
    s = target->Poll(util::Context::Background(), r);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("failed to get provider meta: "));
    EXPECT_EQ(github_->TotalRequests(), 1) << "nothing fetched";
}

// A GitHub that stops answering ends a poll at the stall limit, so the
// scheduler's run lock is free again for the next poll.
TEST_F(PollTargetTest, HungGitHubDoesNotHoldTheScheduler) {
    SeedFive();
    github_->SetLatency(10s);
    auto issues = NewIssueClient({.StallTimeout = 300ms});
    std::shared_ptr<core::PollTarget> target = Target(issues);
    auto scheduler = polling::PollingScheduler::New({.Interval = 1h, .ActivityThreshold = 720h}, {{"hello", {target}}},
                                                    {.Logger = logger_});
    ASSERT_TRUE(scheduler);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE((*scheduler)->RunNow(util::Context::Background(), "hello"));
    EXPECT_THAT(sink_->Contents(), HasSubstr("no data received for 300ms"));
    github_->SetLatency(0ms);
    EXPECT_TRUE((*scheduler)->RunNow(util::Context::Background(), "hello"));
    EXPECT_FALSE(ItemFile(1).empty());
}

TEST_F(PollTargetTest, SchedulerDrivesTheTarget) {
    SeedFive();
    std::shared_ptr<core::PollTarget> target = Target();
    auto scheduler = polling::PollingScheduler::New({.Interval = 1h, .ActivityThreshold = 720h}, {{"hello", {target}}},
                                                    {.Logger = logger_});
    ASSERT_TRUE(scheduler);
    (*scheduler)->Start(util::Context::Background());
    for (int i = 0; i < 500 && sink_->Contents().find("polling cycle completed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    (*scheduler)->Stop();
    EXPECT_THAT(sink_->Contents(), HasSubstr("msg=\"polling completed\" project=hello provider=github fetched=5 "
                                             "updated=5 new=5"));
    EXPECT_FALSE(target->IsFirstFetch());
}

}  // namespace
}  // namespace ruvo::github

namespace ruvo::github {
namespace {

// A process that died after writing items but before persisting the index
// left them out of the index file; the next poll lists them again (the mark
// did not move) and, although GitHub answers 304, records them in the index.
TEST_F(PollTargetTest, UnchangedIssuesMissingFromTheIndexAreRecordedAgain) {
    SeedFive();
    Poll(*Target());
    // As after a restart from an index file written before those items.
    auto stale = std::make_shared<PathIndex>("");
    stale->Update("2", "issues/open");
    index_ = stale;
    ASSERT_TRUE(store_->SetProviderMeta("github", "octo", "hello", core::ProviderMeta{}));
    github_->ResetCounts();
    auto r = Poll(*Target());
    EXPECT_EQ(r.Updated, 0) << "nothing fetched again";
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListComments), 0);
    EXPECT_THAT(index_->List("issues/open"), ElementsAre("1", "2", "6"));
    EXPECT_THAT(index_->List("issues/closed"), ElementsAre("3", "5"));
}

}  // namespace
}  // namespace ruvo::github
