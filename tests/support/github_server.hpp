// The sample GitHub server, started in-process on an ephemeral port of
// 127.0.0.1 for the lifetime of the object and stopped on destruction (also
// when a test fails).
//
//   testing::SampleGitHubServer github;
//   github->AddIssue("octo", "hello", {.Title = "First"});
//   auto client = github::NewClient(testing::SampleGitHubServer::kToken, {.BaseURL = github.URL()});
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sample_github.hpp"
#include "support/temp_dir.hpp"

namespace ruvo::testing {

class SampleGitHubServer {
public:
    // A token the server knows, for the login "octocat".
    static constexpr const char* kToken = "gho_sampletoken0000000000000000000000";
    static constexpr const char* kLogin = "octocat";

    SampleGitHubServer() {
        server_.AddToken(kToken, kLogin);
        auto s = server_.Start(0);
        if (!s) ADD_FAILURE() << "sample GitHub server: " << s.error().message();
    }

    sample::SampleGitHub& operator*() { return server_; }
    sample::SampleGitHub* operator->() { return &server_; }
    std::string URL() const { return server_.URL(); }

private:
    sample::SampleGitHub server_;
};

// Points RUVO_GITHUB_API_URL and RUVO_GITHUB_URL at a server for the
// lifetime of the object.
class ScopedGitHubHosts {
public:
    explicit ScopedGitHubHosts(const std::string& url)
        : api_("RUVO_GITHUB_API_URL", url), web_("RUVO_GITHUB_URL", url) {}

private:
    ScopedEnv api_;
    ScopedEnv web_;
};

}  // namespace ruvo::testing
