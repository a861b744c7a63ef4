// A poll's failure in a user's words: GitHub's answers (404, 401, exhausted
// rate limit) and a server that does not answer, through the real client
// against the sample server, then described as `refresh`, `ruvo status` and
// doctor show them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "github/client.hpp"
#include "github/poll_target.hpp"
#include "support/github_server.hpp"

namespace ruvo::github {
namespace {

using testing::SampleGitHubServer;
using ::testing::StartsWith;

// Binds a loopback socket to port 0 so the kernel picks a free port, reads that port back with
// getsockname and closes the socket, leaving a port where nothing in this process listens; the
// "nobody answers" case connects there.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port comes back in network byte order, so ntohs turns it into the number used in the
    // URL.
    return ntohs(addr.sin_port);
}

// Each case builds its own client from its token, owner and base URL, lists issues, checks the
// sentinel, then wraps the error as a poll does and checks the description's kind, opening text
// and single line.
TEST(PollErrors, EachFailureIsClassifiedAndDescribed) {
    SampleGitHubServer github;
    github->AddIssue("octo", "hello", {.Title = "x"});
    const auto ctx = util::Context::Background();
    // An hour ahead, so the rate-limited text names a future reset; its expected part is
    // characters 11 to 15 of the RFC 3339 local time, the HH:MM, as in "…T14:30:00…" giving
    // "14:30".
    const util::Time reset = util::Time::FromUnix(util::Time::Now().UnixSeconds() + 3600);

    struct Case {
        const char* Name;
        std::string Token, Owner, URL;
        std::function<void()> Before;
        // The listed error must match this value through Is, even with other text around it.
        const Error* Sentinel;
        std::string Kind, Message;  // message: the start of the description
    };
    const Case cases[] = {
        {"no such repository",
         SampleGitHubServer::kToken,
         "acme",
         github.URL(),
         {},
         &ErrGitHubNotFound,
         "not_found",
         "repository acme/hello not found on GitHub (404)"},
        {"refused token",
         "gho_unknown",
         "octo",
         github.URL(),
         {},
         &ErrUnauthorized,
         "unauthorized",
         "GitHub refused the credentials for octo/hello (401)"},
        {"nobody answers",
         SampleGitHubServer::kToken,
         "octo",
         "http://127.0.0.1:" + std::to_string(ClosedPort()),
         {},
         &ErrUnreachable,
         "unreachable",
         "GitHub unreachable: GET http://127.0.0.1:"},
        {"rate limit used up", SampleGitHubServer::kToken, "octo", github.URL(),
         [&] { github->SetRateLimit({.Limit = 5000, .Remaining = 0, .Reset = reset.UnixSeconds()}); }, &ErrRateLimited,
         "rate_limited", "GitHub rate limit exhausted until " + util::FormatRFC3339(reset.Local()).substr(11, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the last case sets Before; the exhausted limit it installs stays on the server, so
        // it must stay last or earlier cases would be rate limited too.
        if (c.Before) c.Before();
        IssueClient client(NewClient(c.Token, {.BaseURL = c.URL}), c.Owner, "hello");
        auto listed = client.List(ctx, "all");
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().Is(*c.Sentinel)) << listed.error().message();
        const Error wrapped = Wrap("failed to list issues", listed.error());
        // BlockedUntil carries the client's rate-limit block into the description, which is where
        // the "until HH:MM" text comes from.
        const auto info = DescribePollError(wrapped, c.Owner + "/hello", client.BlockedUntil());
        EXPECT_EQ(info.Kind, c.Kind);
        EXPECT_THAT(info.Message, StartsWith(c.Message));
        EXPECT_EQ(info.Message.find('\n'), std::string::npos);
    }

    // A cancelled request is no unreachable GitHub; other failures keep
    // their text.
    auto cancelled = util::Context::Background().WithCancel();
    // Cancelled before any request, so the failure comes from the context, not the network.
    cancelled.Cancel();
    auto r = IssueClient(NewClient(SampleGitHubServer::kToken, {.BaseURL = github.URL()}), "octo", "hello")
                 .List(cancelled, "all");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(ErrUnreachable)) << r.error().message();
    const auto other = DescribePollError(Error("failed to get provider meta: disk"), "octo/hello", {});
    EXPECT_EQ(other.Kind, "error");
    EXPECT_EQ(other.Message, "failed to get provider meta: disk");
    // With a zero block time the rate-limit text ends without an "until" part.
    EXPECT_EQ(DescribePollError(Error::Like(ErrRateLimited, "x"), "o/r", {}).Message, "GitHub rate limit exhausted");
}

}  // namespace
}  // namespace ruvo::github
