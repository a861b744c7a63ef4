/*
 * Reads the remotes of a repository and the GitHub owner and repository behind them.
 * parseGitRemoteOutput splits each line of `git remote -v` into whitespace fields, sends the URL
 * to parseGitHubURL and merges lines by remote name. RealGitClient runs git with stderr discarded,
 * passing the remote listing to that parser and reading rev-parse's success as the repository
 * test.
 */
#include "git/git_client.hpp"

#include <algorithm>
#include <array>

#include "util/context.hpp"
#include "util/strings.hpp"
#include "util/subprocess.hpp"

namespace ruvo::git {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Runs of whitespace separate fields and leading or trailing whitespace makes no empty field:
// "origin\tgit@x (fetch)" gives three fields.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        i = line.find_first_not_of(kSpace, i);
        if (i == std::string_view::npos) break;
        size_t j = line.find_first_of(kSpace, i);
        if (j == std::string_view::npos) j = line.size();
        fields.push_back(line.substr(i, j - i));
        i = j;
    }
    return fields;
}

// The three prefixes a GitHub repository URL starts with; what follows is
// owner/repo with an optional .git.
std::array<std::string, 3> Prefixes() {
    // Called once, from the static in parseGitHubURL.
    const std::string host(kGitHubHost);
    return {"git@" + host + ":", "ssh://git@" + host + "/", "https://" + host + "/"};
}

}  // namespace

std::optional<GitHubRepository> parseGitHubURL(std::string_view url) {
    static const std::array<std::string, 3> prefixes = Prefixes();
    for (const auto& prefix : prefixes) {
        // The first matching prefix decides; a malformed rest returns nullopt without trying the
        // others.
        if (!url.starts_with(prefix)) continue;
        const std::string_view rest = url.substr(prefix.size());
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos || slash == 0) return std::nullopt;
        const std::string_view owner = rest.substr(0, slash);
        std::string_view repo = rest.substr(slash + 1);
        // A trailing slash or a further segment leaves a '/' in repo and is rejected.
        if (repo.empty() || repo.find('/') != std::string_view::npos) return std::nullopt;
        // The repository is the shortest name the optional .git leaves: one
        // .git comes off, as long as something remains.
        if (repo.size() > 4 && repo.ends_with(".git")) repo.remove_suffix(4);
        // Example: "r.git" gives "r" and "r.git.git" gives "r.git", while ".git" stays ".git"
        // because nothing would remain.
        return GitHubRepository{std::string(owner), std::string(repo)};
    }
    return std::nullopt;
}

std::vector<Remote> parseGitRemoteOutput(std::string_view text) {
    std::vector<Remote> remotes;
    size_t pos = 0;
    // `<=` lets a last line without '\n' be read; text ending in '\n' gives one final empty line,
    // which is skipped.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = util::TrimSpace(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty()) continue;
        const auto fields = Fields(line);
        // Only the name and URL are used; the "(fetch)" or "(push)" marker is ignored.
        if (fields.size() < 2) continue;
        const std::string name(fields[0]);
        const std::string url(fields[1]);
        const auto gh = parseGitHubURL(url);
        // The linear search keeps remotes in order of first appearance.
        auto it = std::find_if(remotes.begin(), remotes.end(), [&](const Remote& r) { return r.Name == name; });
        if (it == remotes.end()) {
            Remote r{name, url, "", ""};
            if (gh) {
                r.Owner = gh->Owner;
                r.Repo = gh->Repo;
            }
            remotes.push_back(std::move(r));
        } else if (gh) {
            it->URL = url;
            it->Owner = gh->Owner;
            it->Repo = gh->Repo;
        }
    }
    return remotes;
}

Result<std::vector<Remote>> RealGitClient::GetRemotes(const std::string& dir) {
    auto out = util::RunCommand(util::Context::Background(), "git", {"-C", dir, "remote", "-v"},
                                util::RunOptions{.DiscardStderr = true});
    // A failed run, a missing git included, is wrapped with the "failed to get remotes" prefix.
    if (!out) return Fail(Wrap("failed to get remotes", out.error()));
    return parseGitRemoteOutput(*out);
}

bool RealGitClient::IsRepository(const std::string& dir) {
    // Only rev-parse's success matters; its output is ignored.
    return util::RunCommand(util::Context::Background(), "git", {"-C", dir, "rev-parse", "--git-dir"},
                            util::RunOptions{.DiscardStderr = true})
        .has_value();
}

}  // namespace ruvo::git
