// What registration and the gitignore offer need to know about a directory:
// whether it lies inside a git working tree, and the repository's remotes
// with the GitHub owner and repository of each remote that points at GitHub.
//
// GitClient is the seam commands hold in their options so tests can replace
// it; RealGitClient runs the `git` on the search path. Both are stateless and
// may be used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace ruvo::git {

// The web host whose repository URLs are recognised.
inline constexpr std::string_view kGitHubHost = "github.com";

// One git remote. Owner and Repo are set only for a GitHub repository URL.
struct Remote {
    std::string Name;
    std::string URL;
    std::string Owner;
    std::string Repo;

    bool IsGitHub() const { return !Owner.empty() && !Repo.empty(); }
    friend bool operator==(const Remote&, const Remote&) = default;
};

class GitClient {
public:
    virtual ~GitClient() = default;
    // The remotes of the repository at `dir`, in order of first appearance.
    // Fails with "failed to get remotes: <reason>".
    virtual Result<std::vector<Remote>> GetRemotes(const std::string& dir) = 0;
    // True when `dir` lies inside a git working tree (any subdirectory
    // counts). Every problem, a missing git included, reads as false.
    virtual bool IsRepository(const std::string& dir) = 0;
};

// Runs `git -C <dir> rev-parse --git-dir` and `git -C <dir> remote -v`.
// git's own diagnostics are discarded, never shown to the user.
class RealGitClient : public GitClient {
public:
    Result<std::vector<Remote>> GetRemotes(const std::string& dir) override;
    bool IsRepository(const std::string& dir) override;
};

// Parses the output of `git remote -v`: one entry per remote name, in order
// of first appearance. A later line of the same name replaces URL, owner and
// repository only when its URL is a GitHub URL (so a push URL on GitHub wins
// over a fetch URL elsewhere). Blank lines and lines of one field are
// skipped.
std::vector<Remote> parseGitRemoteOutput(std::string_view text);

struct GitHubRepository {
    std::string Owner;
    std::string Repo;
};

// Recognises git@<host>:owner/repo[.git], ssh://git@<host>/owner/repo[.git]
// and https://<host>/owner/repo[.git] (the whole text, host case-sensitive).
// Anything else (plain http, a port, a user in a web URL, a trailing slash,
// further path segments, another host) gives nullopt.
std::optional<GitHubRepository> parseGitHubURL(std::string_view url);

}  // namespace ruvo::git
