// Generates issues for benchmarks, deterministic for a given seed. By default
// every issue looks alike: a body of about 2 KB of prose with some Markdown,
// three comments of about 500 bytes, three labels, two assignees, 30 % closed.
// With `Spread` the lengths vary as in real repositories: many short issues,
// a long tail of long bodies and long discussions (8 KB of Markdown per issue
// on average, from a few hundred bytes to about 200 KB), and two thirds open
// (see SpreadOptions).
//
//   ruvo::bench::GeneratorOptions opts;           // 10,000 issues by default
//   ruvo::bench::GenerateStore(store, "github", "acme", "widgets", opts, &index);
//
// Header-only so that any benchmark or test can include it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "github/issue.hpp"
#include "github/path_index.hpp"
#include "store/shadow_store.hpp"
#include "util/error.hpp"

namespace ruvo::bench {

struct GeneratorOptions {
    int Count = 10000;
    size_t BodyBytes = 2048;
    int Comments = 3;
    size_t CommentBytes = 500;
    int Labels = 3;
    int Assignees = 2;
    int ClosedPercent = 30;  // share of closed issues
    uint32_t Seed = 1;
    // Varying lengths: BodyBytes and CommentBytes become medians, Comments the
    // mean count, Labels and Assignees the largest counts.
    bool Spread = false;
};

// Issues whose sizes spread like those of real repositories, two thirds open.
inline GeneratorOptions SpreadOptions(int count = 10000) {
    GeneratorOptions o;
    o.Count = count;
    o.Spread = true;
    o.BodyBytes = 2000;
    o.Comments = 4;
    o.CommentBytes = 480;
    o.Labels = 4;
    o.Assignees = 2;
    o.ClosedPercent = 33;
    return o;
}

namespace detail {

inline const std::vector<std::string>& Words() {
    static const std::vector<std::string> words = {
        "the",     "daemon",  "crashes",  "when",       "listing",  "a",        "directory",  "with",
        "many",    "issues",  "after",    "upgrade",    "to",       "version",  "cache",      "memory",
        "limit",   "is",      "exceeded", "and",        "eviction", "fails",    "reproduce",  "by",
        "running", "mount",   "then",     "reading",    "files",    "expected", "actual",     "behaviour",
        "error",   "message", "says",     "permission", "denied",   "for",      "socket",     "path",
        "config",  "setting", "timeout",  "seconds",    "retry",    "token",    "refresh",    "works",
        "on",      "linux",   "but",      "not",        "macOS",    "stack",    "trace",      "below",
        "please",  "fix",     "thanks",   "I",          "think",    "this",     "regression", "from",
    };
    return words;
}

// A length around `median` with a long tail (log-normal), within [lo, hi].
inline size_t LongTail(std::mt19937& rng, size_t median, double sigma, size_t lo, size_t hi) {
    std::lognormal_distribution<double> d(std::log(static_cast<double>(median)), sigma);
    return std::clamp(static_cast<size_t>(d(rng)), lo, hi);
}

inline std::string Prose(std::mt19937& rng, size_t bytes) {
    const auto& words = Words();
    std::string out;
    out.reserve(bytes + 32);
    size_t sentence = 0;
    while (out.size() < bytes) {
        if (sentence == 0 && !out.empty() && rng() % 5 == 0) {
            out += rng() % 2 ? "\n\n```\n$ ruvo daemon status\nError: daemon is not running\n```\n\n"
                             : "\n\n- item one\n- item two\n\n";
        }
        std::string w = words[rng() % words.size()];
        if (sentence == 0 && !w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        out += w;
        if (++sentence > 6 + rng() % 10) {
            out += rng() % 7 == 0 ? "? " : ". ";
            sentence = 0;
        } else {
            out += rng() % 13 == 0 ? ", " : " ";
        }
    }
    out.resize(bytes);
    return out;
}

}  // namespace detail

// One issue with the given number.
inline github::GitHubIssueItemFile GenerateIssue(int number, const GeneratorOptions& o) {
    std::mt19937 rng(o.Seed * 7919u + static_cast<uint32_t>(number));
    static const char* kLabels[] = {"bug",  "enhancement", "documentation", "priority: high", "good first issue",
                                    "-wip", "area/fuse"};
    static const char* kUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace"};
    static const char* kTitles[] = {"Fix: crash when listing %d issues", "Daemon stops after %d minutes",
                                    "Support \"quoted\" names in project %d", "Memory grows to %d MB", "yes"};
    github::GitHubIssueItemFile f;
    const int64_t base = 1'700'000'000 + static_cast<int64_t>(number) * 600;
    f.FetchedAt = util::Time::FromUnix(base + 86'400, static_cast<int32_t>(rng() % 1'000'000'000), 3600);
    f.ETag = "W/\"" + std::to_string(rng()) + "\"";
    f.Number = number;
    char title[128];
    std::snprintf(title, sizeof title, kTitles[rng() % 5], number);
    f.Title = title;
    f.State = static_cast<int>(rng() % 100) < o.ClosedPercent ? "closed" : "open";
    f.Author = kUsers[rng() % 7];
    const int labels = o.Spread ? static_cast<int>(rng() % static_cast<uint32_t>(o.Labels + 1)) : o.Labels;
    const int assignees = o.Spread ? static_cast<int>(rng() % static_cast<uint32_t>(o.Assignees + 1)) : o.Assignees;
    for (int i = 0; i < labels; ++i)
        f.Labels.push_back(kLabels[(static_cast<size_t>(number) + static_cast<size_t>(i) * 3) % 7]);
    for (int i = 0; i < assignees; ++i)
        f.Assignees.push_back(kUsers[(static_cast<size_t>(number) + static_cast<size_t>(i)) % 7]);
    f.Milestone = number % 4 == 0 ? "v1.2" : "";
    f.URL = "https://github.com/acme/widgets/issues/" + std::to_string(number);
    f.CreatedAt = util::Time::FromUnix(base);
    f.UpdatedAt = util::Time::FromUnix(base + static_cast<int64_t>(rng() % 86'400), 0, 0);
    size_t bodyBytes = o.BodyBytes;
    int comments = o.Comments;
    if (o.Spread) {
        // One issue in sixteen has no body; discussions follow a geometric
        // count (a quarter have none, a few run to dozens of comments).
        bodyBytes = rng() % 16 == 0 ? 0 : detail::LongTail(rng, o.BodyBytes, 1.15, 20, 60'000);
        std::geometric_distribution<int> count(1.0 / (1.0 + o.Comments));
        comments = std::min(count(rng), 80);
    }
    f.Body = detail::Prose(rng, bodyBytes);
    for (int c = 0; c < comments; ++c) {
        github::GitHubIssueCommentFile comment;
        comment.ID = static_cast<int64_t>(number) * 1000 + c;
        comment.Author = kUsers[rng() % 7];
        const size_t bytes = o.Spread ? detail::LongTail(rng, o.CommentBytes, 1.1, 2, 30'000) : o.CommentBytes;
        comment.Body = detail::Prose(rng, bytes);
        comment.CreatedAt = util::Time::FromUnix(base + 3600 * (c + 1));
        comment.UpdatedAt = comment.CreatedAt;
        f.Comments.push_back(std::move(comment));
    }
    return f;
}

// Writes issues 1..Count into the store (indented item files, as the poller
// writes them) and records each in `index` when given.
inline Status GenerateStore(store::ShadowStore& store, const std::string& provider, const std::string& owner,
                            const std::string& repo, const GeneratorOptions& o, github::PathIndex* index) {
    for (int n = 1; n <= o.Count; ++n) {
        const github::GitHubIssueItemFile f = GenerateIssue(n, o);
        const std::string id = std::to_string(n);
        if (auto s = store.SetItem(provider, owner, repo, "issues", id, github::EncodeItemFile(f, 2)); !s) return s;
        if (index != nullptr) index->Update(id, "issues/" + f.State);
    }
    return Ok();
}

}  // namespace ruvo::bench
