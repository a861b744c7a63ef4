// Polling cost against the sample GitHub server: the first poll of a large
// repository, the poll that settles on the new mark, a poll after a few
// issues changed (one with a new comment), and an idle poll. Reports the
// requests sent per route, how many GitHub would charge against the hourly
// limit and how many not (304 answers), the wall time, the time per request
// beyond the server's added latency, and the CPU time the polling thread
// spent per request (HTTP client, JSON, store and path index; the in-process
// server runs on threads of its own). With --pulls N the repository also
// holds N pull requests, each with two reviews and --review-comments review
// comments (and --comments conversation comments), and they are kept.
//
//   poll_bench [--issues 2000] [--comments 3] [--latency-ms 20] [--changed 10] [--pulls 0]
//              [--review-comments 2]
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "github/client.hpp"
#include "github/path_index.hpp"
#include "github/poll_target.hpp"
#include "sample_github.hpp"
#include "store/shadow_store.hpp"

namespace {

using namespace ruvo;
using Clock = std::chrono::steady_clock;

// Defaults used when a flag is absent; ParseArgs admits only non-negative values.
struct Options {
    int Issues = 2000;
    int Comments = 3;
    int LatencyMs = 20;
    int Changed = 10;
    int Pulls = 0;
    int ReviewComments = 2;
};

// Reads flag and value pairs; the value must be a whole non-negative decimal number ("20ms" or
// "-1" fails), and an unknown flag fails. Returning argc % 2 == 1 rejects a last flag with no
// value, since the program name plus full pairs always makes an odd count.
bool ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string_view value = argv[i + 1];
        int v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec != std::errc() || p != value.data() + value.size() || v < 0) return false;
        if (flag == "--issues")
            o.Issues = v;
        else if (flag == "--comments")
            o.Comments = v;
        else if (flag == "--latency-ms")
            o.LatencyMs = v;
        else if (flag == "--changed")
            o.Changed = v;
        else if (flag == "--pulls")
            o.Pulls = v;
        else if (flag == "--review-comments")
            o.ReviewComments = v;
        else
            return false;
    }
    return argc % 2 == 1;
}

// Names itself github and reports the present time as its last activity on every call.
class NoProvider : public core::Provider {
public:
    std::string Name() const override { return "github"; }
    Result<util::Time> LastActivityAt(const util::Context&) override { return util::Time::Now(); }
};

// CPU time of the calling thread alone, so the sample server's threads do not count in the polling
// cost.
double ThreadCPUSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Everything one poll yields: wall and CPU time, the poll's own result, and the server's request
// counts read right after it.
struct Run {
    double Seconds = 0;
    double CPUSeconds = 0;
    core::PollResult Result;
    std::map<std::string, int64_t> Counts;
    int64_t Total = 0;
    int64_t Charged = 0;
    int64_t Uncharged = 0;
};

Run PollOnce(sample::SampleGitHub& server, github::GitHubIssuePollTarget& target) {
    // Counts are reset first, so each Run holds only the requests of this one poll.
    server.ResetCounts();
    Run run;
    const auto start = Clock::now();
    const double cpu = ThreadCPUSeconds();
    // A failed poll ends the benchmark with exit code 1 before any later poll runs.
    if (auto s = target.Poll(util::Context::Background(), run.Result); !s) {
        std::fprintf(stderr, "poll failed: %s\n", s.error().message().c_str());
        std::exit(1);
    }
    run.CPUSeconds = ThreadCPUSeconds() - cpu;
    run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.Counts = server.RequestCounts();
    run.Total = server.TotalRequests();
    run.Charged = server.ChargedRequests();
    run.Uncharged = server.UnchargedRequests();
    return run;
}

void Report(const char* title, const Run& run, int latencyMs) {
    std::printf("%s\n", title);
    std::printf("  fetched %d, updated %d, new %d\n", run.Result.Fetched, run.Result.Updated, run.Result.New);
    for (const auto& [route, n] : run.Counts) std::printf("  %6lld  %s\n", static_cast<long long>(n), route.c_str());
    std::printf("  %6lld  requests in all: %lld charged, %lld not charged\n", static_cast<long long>(run.Total),
                static_cast<long long>(run.Charged), static_cast<long long>(run.Uncharged));
    std::printf("  wall time %.2f s", run.Seconds);
    if (run.Total > 0) {
        // Milliseconds per request and what remains after the added latency: 82 requests in 2.0 s
        // give 24.39 ms, which is 4.39 ms over a 20 ms latency. Both lines are skipped when no
        // request was sent, which would divide by zero.
        const double perRequest = run.Seconds * 1000.0 / static_cast<double>(run.Total);
        std::printf(", %.2f ms per request, %.2f ms over the %d ms latency", perRequest, perRequest - latencyMs,
                    latencyMs);
        std::printf("\n  polling thread CPU %.2f s, %.3f ms per request", run.CPUSeconds,
                    run.CPUSeconds * 1000.0 / static_cast<double>(run.Total));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: poll_bench [--issues N] [--comments N] [--latency-ms N] [--changed N] [--pulls N] "
                     "[--review-comments N]\n");
        return 2;
    }

    // Issues created a minute apart and updated an hour after creation, so
    // that every updated_at is distinct.
    sample::SampleGitHub server;
    // A fixed base time, so the generated timestamps, and so the requests they lead to, are the
    // same on every run.
    const util::Time base = util::Time::FromUnix(1704067200);
    for (int n = 1; n <= o.Issues; ++n) {
        // Every fourth issue is closed, users and labels cycle with the issue number, and issue n
        // is created n minutes after base.
        sample::SampleIssue issue{
            .Title = "Issue " + std::to_string(n),
            .Body = std::string(400, 'x'),
            .State = n % 4 == 0 ? "closed" : "open",
            .User = "user" + std::to_string(n % 50),
            .Labels = {"bug", "area/" + std::to_string(n % 7)},
            .Assignees = {"dev" + std::to_string(n % 5)},
            .Milestone = "v" + std::to_string(n % 3),
            .CreatedAt = base.Add(std::chrono::minutes(n)),
            .UpdatedAt = base.Add(std::chrono::minutes(n) + std::chrono::hours(1)),
        };
        // Comment c is created c+1 seconds after its issue.
        for (int c = 0; c < o.Comments; ++c) {
            issue.Comments.push_back({.User = "commenter",
                                      .Body = std::string(200, 'c'),
                                      .CreatedAt = issue.CreatedAt.Add(std::chrono::seconds(c + 1))});
        }
        server.AddIssue("acme", "widgets", std::move(issue));
    }
    // Pull requests after the issues, in the same rhythm; every review
    // comment updated at a second of its own.
    for (int k = 1; k <= o.Pulls; ++k) {
        // Pull requests continue the numbering after the issues: with 2000 issues the first pull
        // request is number 2001, created 2001 minutes after base.
        const int n = o.Issues + k;
        sample::SampleIssue pull{
            .Title = "Pull request " + std::to_string(n),
            .Body = std::string(400, 'p'),
            .State = k % 4 == 0 ? "closed" : "open",
            .User = "user" + std::to_string(n % 50),
            .Labels = {"area/" + std::to_string(n % 7)},
            .PullRequest = true,
            .RequestedReviewers = {"dev" + std::to_string(n % 5)},
            .CreatedAt = base.Add(std::chrono::minutes(n)),
            .UpdatedAt = base.Add(std::chrono::minutes(n) + std::chrono::hours(1)),
        };
        // Two reviews, 10 and 20 seconds after creation, before the review comments, which start
        // at 30 seconds.
        pull.Reviews = {{.User = "dev1",
                         .State = "CHANGES_REQUESTED",
                         .Body = std::string(100, 'r'),
                         .SubmittedAt = pull.CreatedAt.Add(std::chrono::seconds(10))},
                        {.User = "dev2",
                         .State = "APPROVED",
                         .Body = "ok",
                         .SubmittedAt = pull.CreatedAt.Add(std::chrono::seconds(20))}};
        for (int c = 0; c < o.ReviewComments; ++c) {
            pull.ReviewComments.push_back({.User = "dev1",
                                           .Body = std::string(200, 'd'),
                                           .Path = "src/file" + std::to_string(c % 3) + ".cpp",
                                           .Line = 10 + c,
                                           .DiffHunk = "@@ -1,3 +1,4 @@\n context\n+added line",
                                           .CreatedAt = pull.CreatedAt.Add(std::chrono::seconds(30 + c))});
        }
        for (int c = 0; c < o.Comments; ++c) {
            pull.Comments.push_back({.User = "commenter",
                                     .Body = std::string(200, 'c'),
                                     .CreatedAt = pull.CreatedAt.Add(std::chrono::seconds(c + 1))});
        }
        server.AddIssue("acme", "widgets", std::move(pull));
    }
    // Added to every request the server answers; Report subtracts it again to show the cost of the
    // rest.
    server.SetLatency(std::chrono::milliseconds(o.LatencyMs));
    if (auto s = server.Start(0); !s) {
        std::fprintf(stderr, "%s\n", s.error().message().c_str());
        return 1;
    }

    char tmpl[] = "/tmp/ruvo-poll-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    int status = 0;
    {
        // The store, index and target live in this block, so they are destroyed before the
        // directory they write is removed at the end.
        store::ShadowStore store(dir);
        auto index = std::make_shared<github::PathIndex>(github::PathIndexFile(dir, "github", "acme", "widgets"));
        auto issues =
            std::make_shared<github::IssueClient>(github::NewClient("", {.BaseURL = server.URL()}), "acme", "widgets");
        // The pull-request part of polling is switched on only when the repository holds pull
        // requests.
        github::GitHubIssuePollTarget target(std::make_shared<NoProvider>(), "widgets", issues,
                                             store.CreateWriter("github", "acme", "widgets"), index,
                                             logging::Logger::Discard(), {.Pulls = o.Pulls > 0});

        std::printf("poll benchmark: %d issues with %d comments each, %d ms added per request\n", o.Issues, o.Comments,
                    o.LatencyMs);
        if (o.Pulls > 0)
            std::printf("  and %d pull requests, each with 2 reviews, %d review comments and %d comments\n", o.Pulls,
                        o.ReviewComments, o.Comments);
        std::printf("\n");
        const Run first = PollOnce(server, target);
        Report("first poll", first, o.LatencyMs);
        // Each page after the first starts at the last update time of the
        // page before (`since` is inclusive), so it holds 99 new elements.
        const int64_t listed = static_cast<int64_t>(o.Issues) + o.Pulls;
        // listed/99 rounded up: 2000 issues give (2000+98)/99 = 21 pages; with 3 comments each,
        // 6000 comments give 61 pages of comments, so 82 requests are expected.
        const int64_t pages = (listed + 98) / 99;
        const int64_t commentPages = (listed * o.Comments + 98) / 99;
        int64_t expected = pages + commentPages;
        if (o.Pulls > 0) {
            // At least one page of review comments even when there are none, plus two requests per
            // pull request: 100 pull requests with 2 review comments each give (200+98)/99 = 3
            // pages and 200 more requests.
            const int64_t reviewPages =
                std::max<int64_t>(1, (static_cast<int64_t>(o.Pulls) * o.ReviewComments + 98) / 99);
            expected += reviewPages + 2LL * o.Pulls;
            std::printf(
                "  expected: %lld pages of issues and pull requests + %lld pages of comments + %lld pages of review "
                "comments + 2 per pull request (%d) = %lld\n\n",
                static_cast<long long>(pages), static_cast<long long>(commentPages),
                static_cast<long long>(reviewPages), o.Pulls, static_cast<long long>(expected));
        } else {
            // The figure in parentheses counts one request per 100 issues, one per issue, and one
            // more per issue when issues have comments: 2000 issues with comments give 20 + 2000 +
            // 2000 = 4020, set against 82.
            std::printf(
                "  expected: %lld pages of issues + %lld pages of comments = %lld (one request per issue and per "
                "issue with comments before: %lld)\n\n",
                static_cast<long long>(pages), static_cast<long long>(commentPages),
                static_cast<long long>(pages + commentPages),
                static_cast<long long>((o.Issues + 99) / 100 + o.Issues + (o.Comments > 0 ? o.Issues : 0)));
        }

        // Runs with nothing changed on the server; its figures are reported but not checked.
        const Run settle = PollOnce(server, target);
        Report("the poll after it (settles on the new mark)", settle, o.LatencyMs);
        std::printf("\n");

        // Change a few issues spread over the repository, one of them by a
        // new comment.
        const util::Time later = base.Add(std::chrono::hours(24 * 365));
        int changedPulls = 0;
        // listed > 0 keeps the modulo from dividing by zero, and the long long product keeps
        // i*7919 from overflowing int. With 2000 listed, i = 1 and 2 pick numbers 1920 and 1839;
        // numbers past o.Issues are pull requests and are counted in changedPulls.
        for (int i = 0; i < o.Changed && listed > 0; ++i) {
            const int n = 1 + static_cast<int>((i * 7919LL) % listed);
            if (n > o.Issues) ++changedPulls;
            // The first pick, always number 1, changes by a new comment and the rest by edits;
            // each change is one second after the one before, all 365 days after base.
            if (i == 0) {
                (void)server.AddComment(
                    "acme", "widgets", n,
                    {.User = "late", .Body = "one more", .CreatedAt = later.Add(std::chrono::seconds(i))});
            } else {
                (void)server.EditIssue(
                    "acme", "widgets", n,
                    {.Title = "Changed " + std::to_string(n), .UpdatedAt = later.Add(std::chrono::seconds(i))});
            }
        }
        const Run second = PollOnce(server, target);
        Report("poll after the changes", second, o.LatencyMs);
        // 3 requests without pull requests; with them, 4 plus 2 per changed pull request, so 6
        // when one picked number falls among the pull requests.
        const int changedTarget = o.Pulls > 0 ? 4 + 2 * changedPulls : 3;
        std::printf("  target: at most %d requests (one page of issues, one of comments%s)\n\n", changedTarget,
                    o.Pulls > 0 ? ", one of review comments, 2 per changed pull request" : "");
        (void)PollOnce(server, target);  // settles on the mark the changes moved
        // The unreported poll before this one settles on the mark the changes moved, so this poll
        // is checked for zero charged requests.
        const Run idle = PollOnce(server, target);
        Report("idle poll", idle, o.LatencyMs);
        std::printf("  target: 0 charged\n");
        // Exit status 1 when the first poll sends more than two requests over the estimate, the
        // poll after the changes exceeds its target, or the idle poll is charged anything; the
        // files are removed either way.
        if (first.Total > expected + 2 || second.Total > changedTarget || idle.Charged != 0) status = 1;
    }
    // Runs after the block has destroyed the store and the target; the server stops last.
    std::filesystem::remove_all(dir);
    server.Stop();
    return status;
}
