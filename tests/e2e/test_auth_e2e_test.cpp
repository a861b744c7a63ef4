// `ruvo test-auth`, the built executable against the sample GitHub server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "sample_github.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ruvo {
namespace {

using sample::SampleGitHub;
using testing::ProcessResult;
using testing::RunProcess;
using testing::RuvoBinary;
using testing::TempDir;

class TestAuthE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        // A browser opener that only notes that it ran.
        const std::string opener = bin_ / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << (bin_ / "opened") << "'\n";
        ::chmod(opener.c_str(), 0755);
    }
    ProcessResult Run(const std::string& client_id) {
        return RunProcess({RuvoBinary(), "test-auth"}, "",
                          {{"HOME", home_.path()},
                           {"RUVO_HOME", home_.path() + "/.ruvo"},
                           {"RUVO_GITHUB_URL", server_.URL()},
                           {"RUVO_GITHUB_API_URL", server_.URL()},
                           {"RUVO_OAUTH_CLIENT_ID", client_id},
                           {"PATH", bin_.path() + ":/usr/bin:/bin"}},
                          std::chrono::seconds(60));
    }

    SampleGitHub server_;
    TempDir home_;
    TempDir bin_;
};

TEST_F(TestAuthE2E, ApprovalIsReportedAndNothingIsStored) {
    server_.SetDeviceFlow({.TokenExpiresIn = 3600});
    ProcessResult r = Run("Iv1.e2eclient");
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out.rfind("=== Device Flow Authentication Test ===\nClient ID: Iv1.e2eclient\n\n[DEBUG] POST " +
                              server_.URL() + "/login/device/code\n",
                          0),
              0u)
        << r.Out;
    EXPECT_NE(r.Out.find("\nTo authenticate, please visit: " + server_.URL() + "/login/device\nAnd enter the code: "),
              std::string::npos);
    const std::string tail =
        "\n=== Authentication Successful ===\n\nNote: Token is not persisted. This is a test command.\n";
    ASSERT_GE(r.Out.size(), tail.size());
    EXPECT_EQ(r.Out.substr(r.Out.size() - tail.size()), tail);
    // No part of any token; no store touched; not even a home directory.
    EXPECT_EQ(r.Out.find("ghu_"), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("ghr_"), std::string::npos) << r.Out;
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.ruvo"));
    EXPECT_EQ(server_.RequestCount(SampleGitHub::kUser), 0);
}

TEST_F(TestAuthE2E, FailuresExitOneWithATimestampedMessage) {
    server_.SetDeviceFlow({.Steps = {{"access_denied", "The user has denied your application access."}}});
    ProcessResult r = Run("Iv1.e2eclient");
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(std::regex_match(r.Err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Authentication failed: )"
                                                   R"(failed to get access token: access_denied: The user has )"
                                                   R"(denied your application access\.\n)")))
        << r.Err;
    EXPECT_EQ(r.Out.find("Authentication Successful"), std::string::npos);

    // Without a client ID nothing is sent, and the message says what to do.
    server_.ResetCounts();
    r = Run("");
    if (r.Out.find("Client ID: \n") == std::string::npos) GTEST_SKIP() << "built with a client ID";
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("Authentication failed: no OAuth client ID is set"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("RUVO_OAUTH_CLIENT_ID"), std::string::npos) << r.Err;
    EXPECT_EQ(server_.TotalRequests(), 0);
}

}  // namespace
}  // namespace ruvo
