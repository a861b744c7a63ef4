// Generates realistic issues for benchmarks: bodies of about 2 KB of prose
// with some Markdown, three comments of about 500 bytes, three labels, two
// assignees, a mix of open and closed. Deterministic for a given seed.
//
//   ruvo::bench::GeneratorOptions opts;           // 10,000 issues by default
//   ruvo::bench::GenerateStore(store, "github", "acme", "widgets", opts, &index);
//
// Header-only so that any benchmark or test can include it.
#pragma once

#include <cctype>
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
};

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
    for (int i = 0; i < o.Labels; ++i)
        f.Labels.push_back(kLabels[(static_cast<size_t>(number) + static_cast<size_t>(i) * 3) % 7]);
    for (int i = 0; i < o.Assignees; ++i)
        f.Assignees.push_back(kUsers[(static_cast<size_t>(number) + static_cast<size_t>(i)) % 7]);
    f.Milestone = number % 4 == 0 ? "v1.2" : "";
    f.URL = "https://github.com/acme/widgets/issues/" + std::to_string(number);
    f.CreatedAt = util::Time::FromUnix(base);
    f.UpdatedAt = util::Time::FromUnix(base + static_cast<int64_t>(rng() % 86'400), 0, 0);
    f.Body = detail::Prose(rng, o.BodyBytes);
    for (int c = 0; c < o.Comments; ++c) {
        github::GitHubIssueCommentFile comment;
        comment.ID = static_cast<int64_t>(number) * 1000 + c;
        comment.Author = kUsers[rng() % 7];
        comment.Body = detail::Prose(rng, o.CommentBytes);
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
