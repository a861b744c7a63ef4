/*
 * Tests the git remote helpers. parseGitHubURL decides which remote URLs name a GitHub repository
 * and extracts owner and repo. parseGitRemoteOutput turns tab-separated remote listings into one
 * Remote per name. RealGitClient runs the git binary against repositories built by GitSandbox.
 * ScopedEnv sets an environment variable for one scope, and the last test uses it to point PATH at
 * a directory without git.
 */
#include "git/git_client.hpp"

#include <gtest/gtest.h>

#include "support/git_sandbox.hpp"

namespace ruvo::git {
namespace {

using ruvo::testing::GitSandbox;
using ruvo::testing::ScopedEnv;

TEST(ParseGitHubURL, RecognisesTheThreeFormsAndNothingElse) {
    struct Case {
        const char* URL;
        const char* Owner;  // nullptr: not a GitHub URL
        const char* Repo;
    };
    const Case cases[] = {
        {"git@github.com:octo/widgets.git", "octo", "widgets"},
        {"git@github.com:octo/widgets", "octo", "widgets"},
        {"ssh://git@github.com/octo/widgets.git", "octo", "widgets"},
        {"https://github.com/octo/widgets.git", "octo", "widgets"},
        {"https://github.com/octo/widgets", "octo", "widgets"},
        {"https://github.com/octo/x.git.git", "octo", "x.git"},
        {"https://github.com/octo/.git", "octo", ".git"},
        {"git@github.com:o/..", "o", ".."},
        {"http://github.com/octo/widgets", nullptr, nullptr},
        {"https://user@github.com/octo/widgets", nullptr, nullptr},
        {"https://github.com:443/octo/widgets", nullptr, nullptr},
        {"ssh://git@github.com:22/octo/widgets", nullptr, nullptr},
        {"https://github.com/octo/widgets/", nullptr, nullptr},
        {"https://github.com/octo/widgets/tree/main", nullptr, nullptr},
        {"git://github.com/octo/widgets.git", nullptr, nullptr},
        {"https://gitlab.com/octo/widgets", nullptr, nullptr},
        {"https://GitHub.com/octo/widgets", nullptr, nullptr},
        {"git@github.com:widgets", nullptr, nullptr},
        {"https://github.com//widgets", nullptr, nullptr},
        {" https://github.com/octo/widgets", nullptr, nullptr},
        {"/srv/git/widgets.git", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A falsy result means the URL is not a GitHub one; nothing is thrown.
        auto got = parseGitHubURL(c.URL);
        if (c.Owner == nullptr) {
            EXPECT_FALSE(got) << c.URL;
            continue;
        }
        ASSERT_TRUE(got) << c.URL;
        EXPECT_EQ(got->Owner, c.Owner) << c.URL;
        EXPECT_EQ(got->Repo, c.Repo) << c.URL;
    }
}

TEST(ParseGitRemoteOutput, OneEntryPerNameAndGitHubPushURLsWin) {
    // Cases covered: matching fetch and push lines, a blank line, a name with no URL (dropped),
    // and a GitHub push URL beating a local fetch URL. Also: a space-padded line, a GitHub push
    // beating a GitHub fetch for a renamed repo, two non-GitHub URLs keeping the fetch one, and a
    // non-GitHub push leaving a GitHub fetch in place.
    const std::string text =
        "origin\thttps://github.com/octo/widgets.git (fetch)\n"
        "origin\thttps://github.com/octo/widgets.git (push)\n"
        "\n"
        "lonely\n"
        "mirror\t/srv/git/widgets.git (fetch)\n"
        "mirror\tgit@github.com:mirror/widgets.git (push)\n"
        "   fork   git@github.com:me/widgets.git   (fetch)  \n"
        "fork\tssh://git@github.com/me/widgets-renamed (push)\n"
        "local\t/srv/git/a.git (fetch)\n"
        "local\t/srv/git/b.git (push)\n"
        "back\tgit@github.com:o/r.git (fetch)\n"
        "back\thttps://example.com/o/r.git (push)";
    // Entries keep the order in which each name first appears in the text.
    const std::vector<Remote> want = {
        {"origin", "https://github.com/octo/widgets.git", "octo", "widgets"},
        {"mirror", "git@github.com:mirror/widgets.git", "mirror", "widgets"},
        {"fork", "ssh://git@github.com/me/widgets-renamed", "me", "widgets-renamed"},
        {"local", "/srv/git/a.git", "", ""},
        {"back", "git@github.com:o/r.git", "o", "r"},
    };
    EXPECT_EQ(parseGitRemoteOutput(text), want);
    EXPECT_TRUE(parseGitRemoteOutput("").empty());
    // A non-GitHub remote carries empty owner and repo and reports IsGitHub false.
    EXPECT_FALSE(want[3].IsGitHub());
}

TEST(RealGitClient, QueriesRealWorkingTrees) {
    GitSandbox sandbox;
    const std::string repo = sandbox.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"},
                                                      {"backup", "/srv/git/widgets.git"},
                                                      {"upstream", "git@github.com:acme/widgets.git"}});
    // Gives backup a local fetch URL but a GitHub push URL, so the client must prefer the push URL
    // here too.
    sandbox.Git({"-C", repo, "remote", "set-url", "--push", "backup", "git@github.com:me/widgets.git"});
    std::filesystem::create_directories(repo + "/src/deep");
    std::filesystem::create_directories(sandbox.root() + "/plain");

    RealGitClient client;
    EXPECT_TRUE(client.IsRepository(repo));
    // A directory nested inside the working tree still counts as part of the repository.
    EXPECT_TRUE(client.IsRepository(repo + "/src/deep"));
    EXPECT_FALSE(client.IsRepository(sandbox.root() + "/plain"));
    EXPECT_FALSE(client.IsRepository(sandbox.root() + "/missing"));

    // Asked from a subdirectory. The remotes come back in alphabetical order, not the order they
    // were added.
    auto remotes = client.GetRemotes(repo + "/src");
    ASSERT_TRUE(remotes) << remotes.error().message();
    const std::vector<Remote> want = {
        {"backup", "git@github.com:me/widgets.git", "me", "widgets"},
        {"origin", "https://github.com/octo/widgets.git", "octo", "widgets"},
        {"upstream", "git@github.com:acme/widgets.git", "acme", "widgets"},
    };
    EXPECT_EQ(*remotes, want);

    // git's complaint stays out of the message.
    auto failed = client.GetRemotes(sandbox.root() + "/plain");
    ASSERT_FALSE(failed);
    // Only git's exit status appears in the message.
    EXPECT_EQ(failed.error().message(), "failed to get remotes: git: exit status 128");
}

TEST(RealGitClient, MissingGitReadsAsNoRepository) {
    GitSandbox sandbox;
    const std::string repo = sandbox.Repo("widgets", {{"origin", "https://github.com/octo/widgets.git"}});
    // With PATH pointing at a directory that has no git, git cannot be started at all.
    ScopedEnv path("PATH", sandbox.root() + "/no-bin");
    RealGitClient client;
    // A failure to start git reads as "not a repository" here, while GetRemotes below reports it
    // as an error.
    EXPECT_FALSE(client.IsRepository(repo));
    auto remotes = client.GetRemotes(repo);
    ASSERT_FALSE(remotes);
    EXPECT_TRUE(remotes.error().message().starts_with("failed to get remotes: start git: "))
        << remotes.error().message();
}

}  // namespace
}  // namespace ruvo::git
