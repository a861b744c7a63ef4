// The issue poll target with a real store, path index and HTTP client
// against the sample GitHub server.
#include "github/poll_target.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Passes everything to the real client and cancels the poll's context after
// a number of single-issue requests.
class CancelAfter : public IssueClientInterface {
public:
    CancelAfter(std::shared_ptr<IssueClientInterface> inner, util::Context ctx, int after)
        : inner_(std::move(inner)), ctx_(std::move(ctx)), left_(after) {}
    Result<std::vector<Issue>> List(const util::Context& c, std::string_view s) override { return inner_->List(c, s); }
    Result<std::vector<Issue>> ListUpdatedSince(const util::Context& c, std::string_view s,
                                                const util::Time& t) override {
        return inner_->ListUpdatedSince(c, s, t);
    }
    Result<Issue> Get(const util::Context& c, int64_t n) override { return inner_->Get(c, n); }
    Result<ConditionalIssue> GetWithETag(const util::Context& c, int64_t n, std::string_view tag) override {
        auto r = inner_->GetWithETag(c, n, tag);
        if (--left_ == 0) ctx_.Cancel();
        return r;
    }
    Result<std::vector<Comment>> ListComments(const util::Context& c, int64_t n) override {
        return inner_->ListComments(c, n);
    }
    Result<util::Time> LatestActivityAt(const util::Context& c) override { return inner_->LatestActivityAt(c); }

private:
    std::shared_ptr<IssueClientInterface> inner_;
    util::Context ctx_;
    int left_;
};

class PollTargetTest : public ::testing::Test {
protected:
    std::shared_ptr<IssueClient> NewIssueClient(util::HttpClientOptions http = {}) {
        return std::make_shared<IssueClient>(
            NewClient(SampleGitHubServer::kToken,
                      {.BaseURL = github_.URL(), .HTTP = std::shared_ptr<util::HttpClient>(util::NewHttpClient(http))}),
            "octo", "hello");
    }

    std::unique_ptr<GitHubIssuePollTarget> Target(std::shared_ptr<IssueClientInterface> issues = nullptr) {
        if (!issues) issues = issues_;
        return std::make_unique<GitHubIssuePollTarget>(std::make_shared<RepoProvider>(issues), "hello", issues,
                                                       store_->CreateWriter("github", "octo", "hello"), index_,
                                                       logger_);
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

    auto one = DecodeItemFile(ItemFile(1));
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->Title, "One");
    EXPECT_EQ(one->Author, "alice");
    ASSERT_EQ(one->Comments.size(), 2u);
    EXPECT_EQ(one->Comments[0].Body, "me too");
    EXPECT_EQ(one->Comments[1].Author, "carol");
    EXPECT_TRUE(one->ETag.starts_with("W/\""));
    EXPECT_THAT(ItemFile(1), HasSubstr("\n  \"number\": 1,\n")) << "two-space indentation";

    // One list, one request per issue, comments only for the issue that has
    // some: issues without comments need no comments request.
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListIssues), 1);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kGetIssue), 5);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListComments), 1);

    // ... and the item file is what the comments request would have given:
    // the same fields with no comments member.
    const std::string two = ItemFile(2);
    auto decoded = DecodeItemFile(two);
    ASSERT_TRUE(decoded);
    GitHubIssueItemFile expected =
        NewGitHubIssueItemFile(ConvertIssue(nlohmann::json::parse(github_->IssueJSON("octo", "hello", 2)->dump())),
                               *issues_->ListComments(util::Context::Background(), 2), decoded->ETag);
    expected.FetchedAt = decoded->FetchedAt;
    EXPECT_EQ(two, EncodeItemFile(expected, 2));

    target->MarkFirstFetchDone();
    EXPECT_FALSE(target->IsFirstFetch());
}

TEST_F(PollTargetTest, UnchangedIssuesCostOneConditionalRequestEachAndWriteNothing) {
    SeedFive();
    auto target = Target();
    Poll(*target);
    const std::string before = ItemFile(1);
    const util::Time mark = Mark();
    github_->ResetCounts();

    auto r = Poll(*target);
    EXPECT_EQ(r.Fetched, 1) << "only the issue at the mark is listed again (since is inclusive)";
    EXPECT_EQ(r.Updated, 0);
    EXPECT_EQ(r.New, 0);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kListIssues), 1);
    EXPECT_EQ(github_->RequestCount(SampleGitHub::kGetIssue), 1);
    EXPECT_EQ(github_->TotalRequests(), 2);
    EXPECT_EQ(github_->Requests().back().Status, 304);
    EXPECT_EQ(ItemFile(1), before);
    EXPECT_EQ(Mark(), mark);
}

TEST_F(PollTargetTest, ClosedIssueMovesToTheClosedDirectory) {
    SeedFive();
    auto target = Target();
    Poll(*target);
    const std::string oldTag = DecodeItemFile(ItemFile(2))->ETag;
    ASSERT_TRUE(github_->EditIssue("octo", "hello", 2, {.State = "closed", .UpdatedAt = Day(11)}));

    auto r = Poll(*target);
    EXPECT_EQ(r.Updated, 1);
    EXPECT_EQ(r.New, 0);
    EXPECT_TRUE(index_->Has("issues/closed", "2"));
    EXPECT_FALSE(index_->Has("issues/open", "2"));
    auto two = DecodeItemFile(ItemFile(2));
    EXPECT_EQ(two->State, "closed");
    EXPECT_NE(two->ETag, oldTag);
    EXPECT_EQ(Mark(), Day(11));
}

class DamagedItemTest : public PollTargetTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedItemTest, IsFetchedAgainWithoutTag) {
    SeedFive();
    Poll(*Target());
    // Issue 1 sits at the mark, so the next poll lists it again.
    ASSERT_TRUE(util::WriteFile(*store_->ItemPath("github", "octo", "hello", "issues", "1"), GetParam(), 0644));
    store_ = std::make_unique<store::ShadowStore>(dir_ / "shadow");  // as after a restart
    github_->ResetCounts();

    auto r = Poll(*Target());
    EXPECT_EQ(r.Updated, 1);
    EXPECT_EQ(r.New, 0) << "written over the existing file";
    const auto log = github_->Requests();
    auto get = std::find_if(log.begin(), log.end(), [](const auto& q) { return q.Route == SampleGitHub::kGetIssue; });
    ASSERT_NE(get, log.end());
    EXPECT_EQ(get->Headers.count("If-None-Match"), 0u);
    auto one = DecodeItemFile(ItemFile(1));
    ASSERT_TRUE(one) << "repaired";
    EXPECT_EQ(one->Comments.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedItemTest,
                         ::testing::Values("{not json", R"(["valid JSON", "but no item file"])"));

// The high-water mark never passes an issue that a poll listed but did not
// store: the next poll stores every issue the first one missed.
TEST_F(PollTargetTest, CancelledFirstPollLosesNothing) {
    SeedFive();
    util::Context ctx = util::Context::Background().WithCancel();
    // Newest created first: 6 (updated day 7) and 5 (day 6) are stored, then
    // the poll is cancelled before 3 (day 8), 2 (day 4) and 1 (day 10).
    auto target = Target(std::make_shared<CancelAfter>(issues_, ctx, 2));
    auto r = Poll(*target, ctx);
    EXPECT_EQ(r.Fetched, 5) << "the full list length";
    EXPECT_EQ(r.Updated, 2);
    EXPECT_EQ(Mark(), Day(4)) << "no later than the oldest issue left behind";
    EXPECT_TRUE(std::filesystem::exists(index_->Path())) << "what was stored is indexed and persisted";
    EXPECT_TRUE(index_->Has("issues/open", "6"));
    // Still a first fetch, also for a new target over the same files (a
    // restart or a reload), so an inactive repository is not skipped with
    // issues missing.
    target->MarkFirstFetchDone();
    EXPECT_TRUE(target->IsFirstFetch());
    EXPECT_TRUE(Target()->IsFirstFetch());

    auto next = Target();
    r = Poll(*next);
    EXPECT_EQ(r.New, 3);
    for (int n : {1, 2, 3, 5, 6}) EXPECT_FALSE(ItemFile(n).empty()) << n;
    EXPECT_EQ(Mark(), Day(10));
    EXPECT_FALSE(next->IsFirstFetch());
}

TEST_F(PollTargetTest, FailedOlderIssueIsListedAgain) {
    SeedFive();
    github_->InjectFailure("/repos/octo/hello/issues/2", 500, 1);  // updated day 4; others succeed
    auto r = Poll(*Target());
    EXPECT_EQ(r.Fetched, 5);
    EXPECT_EQ(r.Updated, 4);
    EXPECT_THAT(sink_->Contents(), HasSubstr("level=WARN msg=\"failed to fetch and store issue\" number=2 "
                                             "error=\"failed to get issue 2: GET "));
    EXPECT_TRUE(ItemFile(2).empty());
    EXPECT_EQ(Mark(), Day(4));
    EXPECT_TRUE(Target()->IsFirstFetch()) << "a first fetch that missed an issue is not done";

    r = Poll(*Target());
    EXPECT_EQ(r.New, 1);
    EXPECT_FALSE(ItemFile(2).empty());
    EXPECT_EQ(Mark(), Day(10));
    EXPECT_FALSE(Target()->IsFirstFetch());
}

TEST_F(PollTargetTest, FailedCommentsSkipTheIssue) {
    SeedFive();
    github_->InjectFailure("/repos/octo/hello/issues/1/comments", 502, 1);
    auto r = Poll(*Target());
    EXPECT_EQ(r.Updated, 4);
    EXPECT_THAT(sink_->Contents(), HasSubstr("failed to list comments for issue 1: GET "));
    EXPECT_TRUE(ItemFile(1).empty()) << "nothing written without its comments";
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
