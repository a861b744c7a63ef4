// The device flow against our sample GitHub server on 127.0.0.1. Time is a
// fake clock that moves only when the flow waits, so no test sleeps through
// the flow's intervals.
#include "github/device_flow.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "config/token_store.hpp"
#include "github/credentials.hpp"
#include "github/endpoints.hpp"
#include "github/user.hpp"
#include "sample_github.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::github {
namespace {

using namespace std::chrono_literals;
using ruvo::sample::DeviceFlowSettings;
using ruvo::sample::DeviceFlowStep;
using ruvo::sample::SampleGitHub;
using ruvo::testing::ScopedEnv;
using ruvo::testing::TempDir;

// A fixed start time for the fake clock, so expiry times in stored records can be predicted
// exactly. For example, a span of 28800 s lands eight hours after kT0.
const util::Time kT0 = *util::ParseRFC3339("2026-03-01T12:00:00Z");

class FakeClock : public FlowClock {
public:
    // Time stands still until Wait moves it, so Now returns the same value across any number of
    // requests.
    util::Time Now() override { return Current; }
    // Records each span and adds it to Current at once, with no real sleep. Then it runs the
    // OnWait hook and reports whether the context is still live.
    bool Wait(const util::Context& ctx, util::Duration d) override {
        Waits.push_back(d);
        Current = Current.Add(d);
        if (OnWait) OnWait();
        // The context is checked after the hook has run, so a hook that cancels makes this very
        // wait report cancellation.
        return !ctx.Done();
    }

    util::Time Current = kT0;
    std::vector<util::Duration> Waits;
    std::function<void()> OnWait;
};

// Stands in for the user: it counts calls, keeps the last address and code, and always succeeds,
// so tests can tell whether the flow asked anyone.
class RecordingPrompter : public UserPrompter {
public:
    Status PromptUser(const std::string& uri, const std::string& code) override {
        ++Calls;
        this->URI = uri;
        this->Code = code;
        return Ok();
    }
    int Calls = 0;
    std::string URI, Code;
};

// Turns whole seconds into Durations so they can be compared with clock_->Waits. Secs({5, 5})
// gives two five-second spans.
std::vector<util::Duration> Secs(std::initializer_list<int> s) {
    std::vector<util::Duration> out;
    for (int v : s) out.push_back(std::chrono::seconds(v));
    return out;
}

// n identical steps with this error code and an empty description. Once its steps run out, the
// sample server grants the token: two pending steps lead to three token requests in
// ApprovalAfterTwoPendingAnswers.
std::vector<DeviceFlowStep> Repeat(const char* code, int n) { return std::vector<DeviceFlowStep>(n, {code, ""}); }

class DeviceFlowTest : public ::testing::Test {
protected:
    // Every test needs the server's URL, so a failed start stops the test here.
    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    // Points both endpoints at the sample server, uses the shared fake clock and sends all
    // user-facing output into out_, where tests can read it.
    DeviceFlowOptions Flow() {
        DeviceFlowOptions o;
        o.ClientID = "Iv1.testclient";
        o.DeviceCodeURL = server_.URL() + "/login/device/code";
        o.AccessTokenURL = server_.URL() + "/login/oauth/access_token";
        o.Clock = clock_;
        o.Out = &out_;
        return o;
    }
    // The interactive side of the flow; debug switches on the [DEBUG] trace that is written to
    // out_.
    DeviceFlowAuth Auth(bool debug = false) { return DeviceFlowAuth({Flow(), prompter_, debug}); }
    // The daemon side for the profile "work", whose record is kept under the key "github/work".
    // Each call builds a fresh object, so only what the store, the clock and the prompter hold
    // carries over between calls.
    DeviceFlowCredentials Credentials(std::shared_ptr<core::TokenStore> store = nullptr) {
        return DeviceFlowCredentials("work", store ? store : store_, {Flow(), prompter_});
    }

    // Requests the server saw on the token endpoint with this grant.
    int Grants(const std::string& grant) {
        int n = 0;
        for (const auto& r : server_.Requests()) {
            // The device grant is matched in its percent-encoded form, because that is how it
            // appears in the form body.
            if (r.Route == SampleGitHub::kAccessToken && r.Body.find("grant_type=" + grant) != std::string::npos) ++n;
        }
        return n;
    }
    std::string Stored() {
        auto data = store_->Load("github/work");
        // data && *data means the load succeeded and a record exists; in every other case this
        // returns "".
        return data && *data ? **data : "";
    }

    SampleGitHub server_;
    // dir_ is declared before store_, and members are initialised in declaration order, so dir_
    // exists when store_ is built from its path.
    TempDir dir_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingPrompter> prompter_ = std::make_shared<RecordingPrompter>();
    std::shared_ptr<core::TokenStore> store_ = config::NewCoreFileTokenStore(dir_ / ".secrets");
    std::ostringstream out_;
};

TEST_F(DeviceFlowTest, ApprovalAfterTwoPendingAnswers) {
    server_.SetDeviceFlow({.Interval = 5, .Steps = Repeat("authorization_pending", 2)});
    auto data = Auth().GetTokenDataWithContext(util::Context::Background());
    ASSERT_TRUE(data) << data.error().message();

    EXPECT_EQ(prompter_->Calls, 1);
    EXPECT_EQ(prompter_->URI, server_.URL() + "/login/device");
    // Only the length of the user code is fixed; its characters come from the server.
    EXPECT_EQ(prompter_->Code.size(), 9u) << prompter_->Code;
    // The first token request follows the prompt at once; then one wait per
    // pending answer.
    EXPECT_EQ(clock_->Waits, Secs({5, 5}));
    EXPECT_EQ(Grants("urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"), 3);

    auto requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].Route, SampleGitHub::kDeviceCode);
    // The scopes are sent form-encoded: '+' stands for each space and %3A for each colon.
    EXPECT_EQ(requests[0].Body, "client_id=Iv1.testclient&scope=repo+read%3Aorg+read%3Aproject");
    for (const auto& r : requests) {
        EXPECT_EQ(r.Method, "POST");
        EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(r.Header("Accept"), "application/json");
    }
    // Token requests send client_id first and the device code after it.
    EXPECT_EQ(requests[1].Body.rfind("client_id=Iv1.testclient&device_code=", 0), 0u) << requests[1].Body;

    // A token that does not expire: no expiry, no refresh token.
    EXPECT_EQ(data->AccessToken.rfind("gho_", 0), 0u);
    EXPECT_EQ(data->TokenType, "bearer");
    EXPECT_TRUE(data->ExpiresAt.IsZero());
    EXPECT_TRUE(data->RefreshToken.empty());
    // A zero ExpiresAt means the token never expires, so it still counts as valid ten years later.
    EXPECT_FALSE(data->IsExpired(kT0.Add(24h * 3650)));
    // The server's user endpoint accepts the new token and names the login it belongs to.
    EXPECT_EQ(GetGitHubUsername(util::Context::Background(), *util::NewHttpClient(), server_.URL(), data->AccessToken),
              "octocat");
}

TEST_F(DeviceFlowTest, WaitsFollowTheIntervalAndSlowDown) {
    struct Case {
        const char* Name;
        int Interval;  // 0: left out of the answer
        std::vector<DeviceFlowStep> Steps;
        std::vector<util::Duration> Waits;
    } cases[] = {
        {"no interval means five seconds", 0, Repeat("authorization_pending", 2), Secs({5, 5})},
        {"two slow_down answers raise the wait to 15 s", 5, Repeat("slow_down", 2), Secs({10, 15})},
        {"slow_down lasts for later pending answers",
         7,
         {{"slow_down", ""}, {"authorization_pending", ""}},
         Secs({12, 12})},
    };
    // Walking through the cases. With no interval in the answer, the wait is 5 s. Each slow_down
    // adds 5 s to the interval, so from 5 the two waits are 10 and then 15. From 7, one slow_down
    // makes 12, and the pending answer that follows keeps 12 instead of going back to 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        server_.SetDeviceFlow({.Interval = c.Interval, .Steps = c.Steps});
        // clock_ is shared by all cases, so the spans are cleared before each one; Current keeps
        // moving forward.
        clock_->Waits.clear();
        auto data = Auth().GetTokenDataWithContext(util::Context::Background());
        ASSERT_TRUE(data) << data.error().message();
        EXPECT_EQ(clock_->Waits, c.Waits);
    }
}

TEST_F(DeviceFlowTest, FailuresEndTheFlowWithTheirMessages) {
    struct Case {
        const char* Name;
        DeviceFlowSettings Flow;
        std::function<void(SampleGitHub&)> Trouble;
        std::string Error;
    } cases[] = {
        {"denied with a description",
         {.Steps = {{"access_denied", "The user has denied your application access."}}},
         nullptr,
         "failed to get access token: access_denied: The user has denied your application access."},
        {"denied without a description",
         {.Steps = {{"access_denied", ""}}},
         nullptr,
         "failed to get access token: access_denied"},
        {"the user never approves",
         {.Interval = 5, .ExpiresIn = 12, .Steps = Repeat("authorization_pending", 10)},
         nullptr,
         "failed to get access token: device code expired"},
        {"the server refuses the code",
         {.Steps = {{"expired_token", "The device_code has expired."}}},
         nullptr,
         "failed to get access token: expired_token: The device_code has expired."},
        {"an answer without a token",
         {},
         [](SampleGitHub& s) { s.InjectFailure("/login/oauth/access_token", 502, 1); },
         "failed to get access token: empty access token in response"},
    };
    // Server errors come out as "code: description", or as the bare code when there is no
    // description, behind one common prefix. The injected 502 on the token endpoint is reported as
    // an answer that has no token, not by its status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        server_.SetDeviceFlow(c.Flow);
        if (c.Trouble) c.Trouble(server_);
        auto data = Auth().GetTokenDataWithContext(util::Context::Background());
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().message(), c.Error);
    }
    // Expiry is judged before each request: requests at 0, 5 and 10 s of a
    // code that is valid for 12 s, and none after.
    clock_->Waits.clear();
    // Clears the request counts left by the table above, so that only this flow's token requests
    // are counted.
    server_.ResetCounts();
    server_.SetDeviceFlow({.Interval = 5, .ExpiresIn = 12, .Steps = Repeat("authorization_pending", 10)});
    ASSERT_FALSE(Auth().GetTokenDataWithContext(util::Context::Background()));
    EXPECT_EQ(server_.RequestCount(SampleGitHub::kAccessToken), 3);

    server_.InjectFailure("/login/device/code", 500, 1);
    auto data = Auth().GetTokenDataWithContext(util::Context::Background());
    ASSERT_FALSE(data);
    // Only the start of this message is fixed: the status code, followed by the opening of the
    // body the server sent.
    EXPECT_EQ(data.error().message().rfind("failed to request device code: unexpected status code: 500, body: {", 0),
              0u)
        << data.error().message();
}

TEST_F(DeviceFlowTest, CancellationEndsTheWait) {
    server_.SetDeviceFlow({.Interval = 5, .Steps = Repeat("authorization_pending", 100)});
    {
        // Cancelled while waiting between requests.
        auto ctx = util::Context::Background().WithCancel();
        // The hook cancels during the first wait, and FakeClock::Wait then returns false, so the
        // flow stops after a single token request.
        clock_->OnWait = [ctx] { ctx.Cancel(); };
        auto data = Auth().GetTokenDataWithContext(ctx);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().message(), "failed to get access token: context canceled");
        EXPECT_TRUE(data.error().Is(ErrCancelled));
        // Cleared so that no later wait on clock_ cancels anything.
        clock_->OnWait = nullptr;
    }
    {
        // The real clock: a five-second wait ends as soon as the context does.
        DeviceFlowOptions flow = Flow();
        // With real time the first wait lasts five seconds. The cancel after 200 ms must cut it
        // short, and the 4500 ms bound below fails if the whole interval runs.
        flow.Clock = SystemFlowClock();
        DeviceFlowAuth auth({flow, prompter_, false});
        auto ctx = util::Context::Background().WithCancel();
        std::jthread canceller([ctx] {
            std::this_thread::sleep_for(200ms);
            ctx.Cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        auto data = auth.GetTokenDataWithContext(ctx);
        ASSERT_FALSE(data);
        EXPECT_TRUE(data.error().Is(ErrCancelled)) << data.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
    }
}

TEST_F(DeviceFlowTest, ClientIDComesFromTheBuildOrTheEnvironmentAndIsRequired) {
    // With the variable unset, an empty ClientID leaves only an ID built into the program, so the
    // test skips when one exists.
    ScopedEnv none("RUVO_OAUTH_CLIENT_ID", std::nullopt);
    if (!OAuthClientID().empty()) GTEST_SKIP() << "built with a client ID";
    DeviceFlowOptions flow = Flow();
    flow.ClientID.clear();
    auto data = DeviceFlowAuth({flow, prompter_, false}).GetTokenDataWithContext(util::Context::Background());
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), kNoClientIDMessage);
    EXPECT_NE(data.error().message().find("RUVO_OAUTH_CLIENT_ID"), std::string::npos);
    // The flow fails before it makes any request or asks the user anything.
    EXPECT_EQ(server_.TotalRequests(), 0);
    EXPECT_EQ(prompter_->Calls, 0);
    // The daemon side fails the same way instead of prompting.
    auto token = DeviceFlowCredentials("work", store_, {flow, prompter_}).GetToken(util::Context::Background());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), kNoClientIDMessage);

    // The variable now fills in the empty ClientID, and the first request sends that value.
    ScopedEnv set("RUVO_OAUTH_CLIENT_ID", "Iv1.fromenv");
    ASSERT_TRUE(DeviceFlowAuth({flow, prompter_, false}).GetTokenDataWithContext(util::Context::Background()));
    EXPECT_EQ(server_.Requests()[0].Body.rfind("client_id=Iv1.fromenv&", 0), 0u);
}

TEST_F(DeviceFlowTest, DebugOutputShowsTheExchangeButNoSecret) {
    // The token expires, so the server also issues a refresh token, and its masking can be
    // checked.
    server_.SetDeviceFlow({.Interval = 5, .TokenExpiresIn = 3600, .Steps = Repeat("authorization_pending", 1)});
    auto data = Auth(/*debug=*/true).GetTokenDataWithContext(util::Context::Background());
    ASSERT_TRUE(data) << data.error().message();
    const std::string out = out_.str();
    const std::string web = server_.URL();
    // Each exchange prints the method and URL, the request body, the status and the response body,
    // with secret values shown as ***. The grant appears here with plain colons, while on the wire
    // it is percent-encoded.
    const std::string device_code_lines =
        "[DEBUG] POST " + web +
        "/login/device/code\n"
        "[DEBUG] Request Body: client_id=Iv1.testclient&scope=repo+read%3Aorg+read%3Aproject\n"
        "[DEBUG] Response Status: 200\n"
        "[DEBUG] Response Body: {\"device_code\":\"***\"";
    // The trace must begin with the device-code request; the token exchanges come after it.
    EXPECT_EQ(out.rfind(device_code_lines, 0), 0u) << out;
    const std::string token_request =
        "[DEBUG] POST " + web +
        "/login/oauth/access_token\n"
        "[DEBUG] Request Body: client_id=Iv1.testclient&device_code=***&grant_type=urn:ietf:params:oauth:grant-type:"
        "device_code\n"
        "[DEBUG] Response Status: 200\n";
    EXPECT_NE(out.find(token_request + "[DEBUG] Response Body: {\"error\":\"authorization_pending\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(token_request + "[DEBUG] Response Body: {\"access_token\":\"***\","), std::string::npos) << out;
    EXPECT_NE(out.find("\"refresh_token\":\"***\""), std::string::npos) << out;

    // Nothing secret: not the token, the refresh token or the device code.
    std::string device_code = server_.Requests()[1].Body;
    // 12 is the length of "device_code=". The code runs from there to the next '&', taken from the
    // body of the first token request.
    device_code = device_code.substr(device_code.find("device_code=") + 12);
    device_code = device_code.substr(0, device_code.find('&'));
    for (const std::string& secret : {data->AccessToken, data->RefreshToken, device_code}) {
        // find("") returns 0, so an empty secret would make the check below fail for no real
        // reason; each secret must therefore be non-empty.
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    }
}

TEST_F(DeviceFlowTest, StoredRecordMembersAndTimes) {
    // The daemon's record keeps the scope; expiry times are now plus the
    // answer's spans.
    server_.SetDeviceFlow({.TokenExpiresIn = 28800, .RefreshTokenExpiresIn = 15897600});
    auto creds = Credentials();
    auto token = creds.GetToken(util::Context::Background());
    ASSERT_TRUE(token) << token.error().message();
    auto record = GitHubTokenData::Decode(Stored());
    ASSERT_TRUE(record);
    // The record keeps this member order, and the daemon's record includes the granted scope.
    EXPECT_EQ(Stored(), "{\"access_token\":\"" + *token +
                            "\",\"token_type\":\"bearer\",\"scope\":\"repo,read:org,read:project\","
                            "\"expires_at\":\"2026-03-01T20:00:00Z\",\"refresh_token\":\"" +
                            record->RefreshToken + "\",\"refresh_token_expires_at\":\"2026-09-01T12:00:00Z\"}");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / ".secrets/github/work").c_str(), &st), 0);
    // The token file may be read and written only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The interactive authoriser's record has no scope; a token that never
    // expires is written with the zero time.
    server_.SetDeviceFlow({.Login = "hubot"});
    DeviceFlowAuthenticator::Options opts;
    opts.Auth = {Flow(), prompter_, false};
    opts.APIBaseURL = server_.URL();
    // Authenticate returns the token data together with the login that GitHub reports for it.
    auto result = DeviceFlowAuthenticator(opts).Authenticate();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->second, "hubot");
    // This record has no scope member and no refresh_token member, and each zero time is written
    // as the year-one timestamp.
    EXPECT_EQ(result->first.Encode(), "{\"access_token\":\"" + result->first.AccessToken +
                                          "\",\"token_type\":\"bearer\",\"expires_at\":\"0001-01-01T00:00:00Z\","
                                          "\"refresh_token_expires_at\":\"0001-01-01T00:00:00Z\"}");

    // A failed lookup of the login.
    opts.APIBaseURL = server_.URL() + "/nowhere";
    auto failed = DeviceFlowAuthenticator(opts).Authenticate();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed to get GitHub username: GitHub API returned status 404");
    server_.SetDeviceFlow({.Steps = {{"access_denied", ""}}});
    failed = DeviceFlowAuthenticator(opts).Authenticate();
    ASSERT_FALSE(failed);
    // Errors from the flow itself are wrapped with the prefix "authentication failed: ".
    EXPECT_EQ(failed.error().message(), "authentication failed: failed to get access token: access_denied");
}

TEST_F(DeviceFlowTest, ValidityRules) {
    GitHubTokenData d;
    d.AccessToken = "t";
    EXPECT_FALSE(d.IsExpired(kT0));  // no expiry
    d.ExpiresAt = kT0;
    // The expiry instant itself still counts as valid, and the token is expired only after it. For
    // a refresh token it is the other way round: at exactly RefreshTokenExpiresAt it can no longer
    // be used.
    EXPECT_FALSE(d.IsExpired(kT0));  // no safety margin: expired only after
    EXPECT_TRUE(d.IsExpired(kT0.Add(1ns)));
    EXPECT_FALSE(d.CanRefresh(kT0));  // no refresh token
    d.RefreshToken = "r";
    // A zero RefreshTokenExpiresAt means the refresh token has no limit.
    EXPECT_TRUE(d.CanRefresh(kT0.Add(24h * 3650)));  // refresh token without expiry
    d.RefreshTokenExpiresAt = kT0;
    EXPECT_TRUE(d.CanRefresh(kT0.Add(-1s)));
    EXPECT_FALSE(d.CanRefresh(kT0));

    // Spans from an answer cannot overflow a point in time.
    AccessTokenResponse huge;
    huge.AccessToken = "a";
    huge.ExpiresIn = INT64_MAX;
    huge.RefreshToken = "r";
    huge.RefreshTokenExpiresIn = INT64_MAX;
    // Spans of INT64_MAX seconds must end far in the future and must not wrap around to a time
    // before kT0.
    const GitHubTokenData far = GitHubTokenData::FromResponse(huge, kT0);
    EXPECT_GT(far.ExpiresAt, kT0.Add(24h * 365 * 50));
    EXPECT_FALSE(far.IsExpired(kT0.Add(24h * 365 * 50)));
    EXPECT_TRUE(far.CanRefresh(kT0.Add(24h * 365 * 50)));

    // Records read back as written, with and without the optional members.
    for (const std::string& json :
         {std::string("{\"access_token\":\"a\",\"expires_at\":\"0001-01-01T00:00:00Z\","
                      "\"refresh_token_expires_at\":\"0001-01-01T00:00:00Z\"}"),
          std::string("{\"access_token\":\"a\",\"token_type\":\"bearer\",\"scope\":\"repo\","
                      "\"expires_at\":\"2026-03-01T20:00:00.5+02:00\",\"refresh_token\":\"r\","
                      "\"refresh_token_expires_at\":\"2026-09-01T12:00:00Z\"}")}) {
        auto back = GitHubTokenData::Decode(json);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->Encode(), json);
    }
    // Rejected: empty text, a JSON value that is not an object, a member of the wrong type, and a
    // time that cannot be parsed.
    for (const char* bad : {"", "[]", "{\"access_token\":5}", "{\"expires_at\":\"tomorrow\"}"}) {
        EXPECT_FALSE(GitHubTokenData::Decode(bad)) << bad;
    }
}

// The daemon side: which stored records are used, refreshed or replaced.

GitHubTokenData Record(std::string token, util::Time expires, std::string refresh = "",
                       util::Time refresh_expires = {}) {
    // A zero refresh_expires, the default, gives a refresh token that never expires.
    GitHubTokenData d;
    d.AccessToken = std::move(token);
    d.TokenType = "bearer";
    d.ExpiresAt = expires;
    d.RefreshToken = std::move(refresh);
    d.RefreshTokenExpiresAt = refresh_expires;
    return d;
}

TEST_F(DeviceFlowTest, UsableRecordsAreUsedWithoutAskingGitHub) {
    struct Case {
        const char* Name;
        std::string Stored;
    } cases[] = {
        {"never expires", Record("gho_forever", {}).Encode()},
        {"written by init, without scope",
         "{\"access_token\":\"gho_forever\",\"token_type\":\"bearer\",\"expires_at\":\"0001-01-01T00:00:00Z\","
         "\"refresh_token_expires_at\":\"0001-01-01T00:00:00Z\"}"},
        {"expires in a second", Record("gho_forever", kT0.Add(1s), "ghr_x", kT0.Add(24h)).Encode()},
    };
    // The third record expires one second after kT0. The fake clock stands at kT0, so the token is
    // still valid, and the refresh token is ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(store_->Save("github/work", c.Stored));
        auto token = Credentials().GetToken(util::Context::Background());
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(*token, "gho_forever");
    }
    // A usable record means no request to the server, no prompt and no output at all.
    EXPECT_EQ(server_.TotalRequests(), 0);
    EXPECT_EQ(prompter_->Calls, 0);
    EXPECT_EQ(out_.str(), "");
}

TEST_F(DeviceFlowTest, ExpiredRecordsAreRefreshedOrReplaced) {
    // A first flow gives a token that expires in an hour and a refresh token
    // the server will honour.
    server_.SetDeviceFlow({.TokenExpiresIn = 3600, .RefreshTokenExpiresIn = 86400});
    auto first = Credentials().GetToken(util::Context::Background());
    ASSERT_TRUE(first) << first.error().message();
    const GitHubTokenData before = *GitHubTokenData::Decode(Stored());

    // One second after expiry, with the refresh token valid until tomorrow:
    // refreshed, no new flow.
    clock_->Current = before.ExpiresAt.Add(1s);
    server_.ResetCounts();
    auto refreshed = Credentials().GetToken(util::Context::Background());
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_NE(*refreshed, *first);
    EXPECT_EQ(Grants("refresh_token"), 1);
    EXPECT_EQ(server_.RequestCount(SampleGitHub::kDeviceCode), 0);
    // The count stays at 1, from the first flow: refreshing does not ask the user.
    EXPECT_EQ(prompter_->Calls, 1);
    const GitHubTokenData after = *GitHubTokenData::Decode(Stored());
    EXPECT_EQ(after.AccessToken, *refreshed);
    EXPECT_NE(after.RefreshToken, before.RefreshToken);
    // The new expiry is the current fake time plus the one hour set by TokenExpiresIn.
    EXPECT_EQ(after.ExpiresAt, clock_->Current.Add(1h));
    EXPECT_EQ(server_.Requests()[0].Body,
              "client_id=Iv1.testclient&grant_type=refresh_token&refresh_token=" + before.RefreshToken);

    // A refresh token that expired yesterday: straight to a new flow.
    ASSERT_TRUE(store_->Save(
        "github/work",
        Record("gho_old", clock_->Current.Add(-1s), after.RefreshToken, clock_->Current.Add(-24h)).Encode()));
    server_.ResetCounts();
    auto replaced = Credentials().GetToken(util::Context::Background());
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(Grants("refresh_token"), 0);
    EXPECT_EQ(server_.RequestCount(SampleGitHub::kDeviceCode), 1);
    EXPECT_EQ(prompter_->Calls, 2);
    EXPECT_EQ(GitHubTokenData::Decode(Stored())->AccessToken, *replaced);

    // A refresh GitHub refuses is silent and leads to a new flow.
    ASSERT_TRUE(store_->Save("github/work", Record("gho_old", clock_->Current.Add(-1s), "ghr_revoked", {}).Encode()));
    server_.ResetCounts();
    out_.str("");
    auto after_refusal = Credentials().GetToken(util::Context::Background());
    ASSERT_TRUE(after_refusal) << after_refusal.error().message();
    EXPECT_EQ(Grants("refresh_token"), 1);
    EXPECT_EQ(server_.RequestCount(SampleGitHub::kDeviceCode), 1);
    EXPECT_EQ(out_.str(), "");
}

TEST_F(DeviceFlowTest, StoreTroubleOnlyWarns) {
    // A record that does not decode is treated as none.
    ASSERT_TRUE(store_->Save("github/work", "not json"));
    auto token = Credentials().GetToken(util::Context::Background());
    ASSERT_TRUE(token) << token.error().message();
    // A record that does not decode produces a warning; the new token then replaces that record.
    EXPECT_EQ(out_.str().rfind("Warning: failed to load stored token: failed to unmarshal token data: ", 0), 0u)
        << out_.str();
    EXPECT_EQ(GitHubTokenData::Decode(Stored())->AccessToken, *token);

    // A store that can neither load nor save: the new token is still given.
    const std::string blocker = dir_ / "blocker";
    // blocker is a plain file, so a store under blocker/.secrets can neither load nor save. Both
    // failures only print warnings.
    ASSERT_TRUE(util::WriteFile(blocker, "", 0600));
    out_.str("");
    auto broken =
        Credentials(config::NewCoreFileTokenStore(blocker + "/.secrets")).GetToken(util::Context::Background());
    ASSERT_TRUE(broken) << broken.error().message();
    const std::string out = out_.str();
    EXPECT_EQ(out.rfind("Warning: failed to load stored token: ", 0), 0u) << out;
    EXPECT_NE(out.find("Warning: failed to save token: "), std::string::npos) << out;
    // The warnings must not quote the token that was obtained.
    EXPECT_EQ(out.find(*broken), std::string::npos);
}

TEST_F(DeviceFlowTest, CheckStoredTokenOnlyReads) {
    using State = StoredTokenCheck::Usability;
    struct Case {
        const char* Name;
        std::optional<std::string> Stored;  // nullopt: no record
        StoredTokenCheck::Usability State;
        std::string Reason;  // prefix
    } cases[] = {
        {"never expires", Record("gho_forever", {}).Encode(), State::Usable, ""},
        {"not yet expired", Record("gho_later", kT0.Add(1s)).Encode(), State::Usable, ""},
        {"expired, refreshable", Record("gho_old", kT0.Add(-1s), "ghr_ok", kT0.Add(24h)).Encode(), State::Refreshable,
         "stored token has expired and is refreshed at its next use"},
        {"expired, refresh token without expiry", Record("gho_old", kT0.Add(-1s), "ghr_ok").Encode(),
         State::Refreshable, "stored token has expired and is refreshed at its next use"},
        {"expired for good", Record("gho_old", kT0.Add(-1s), "ghr_old", kT0.Add(-1s)).Encode(), State::Unusable,
         "stored token has expired and cannot be refreshed"},
        {"expired without refresh token", Record("gho_old", kT0.Add(-1s)).Encode(), State::Unusable,
         "stored token has expired and cannot be refreshed"},
        {"no record", std::nullopt, State::Unusable, "no token stored"},
        // The parser's own message would quote the secret it choked on.
        {"damaged", R"({"access_token":"gho_secret0123)", State::Unusable,
         "failed to load stored token: failed to unmarshal token data: record is not valid JSON"},
    };
    // The check only reads: the record is unchanged afterwards, and the server, the prompter, the
    // clock and the output are never touched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Stored) {
            ASSERT_TRUE(store_->Save("github/work", *c.Stored));
        } else {
            ASSERT_TRUE(store_->Delete("github/work"));
        }
        const std::string before = Stored();
        StoredTokenCheck check = Credentials().CheckStoredToken();
        EXPECT_EQ(check.State, c.State);
        EXPECT_EQ(check.Reason, c.Reason);
        // Token is filled in only when the state is Usable; otherwise it is empty.
        EXPECT_EQ(check.Token, c.State == State::Usable ? GitHubTokenData::Decode(*c.Stored)->AccessToken : "");
        EXPECT_EQ(check.Reason.find("gho_"), std::string::npos);
        EXPECT_EQ(Stored(), before);
    }
    EXPECT_EQ(server_.TotalRequests(), 0);
    EXPECT_EQ(prompter_->Calls, 0);
    EXPECT_TRUE(clock_->Waits.empty());
    EXPECT_EQ(out_.str(), "");
}

TEST_F(DeviceFlowTest, RefreshNeedsARefreshToken) {
    // A token that expires is issued together with a refresh token, and that pair is later
    // restored as the last case.
    server_.SetDeviceFlow({.TokenExpiresIn = 3600});
    ASSERT_TRUE(Credentials().GetToken(util::Context::Background()));
    const std::string issued = Stored();

    struct Case {
        const char* Name;
        std::optional<std::string> Stored;  // nullopt: no record
        std::string Error;                  // empty: succeeds
    } cases[] = {
        {"no record", std::nullopt, "no refresh token available"},
        {"no refresh token", Record("gho_x", kT0).Encode(), "no refresh token available"},
        {"undecodable", "{", "failed to load token: failed to unmarshal token data: "},
        {"refused", Record("gho_x", kT0, "ghr_unknown").Encode(),
         "bad_refresh_token: The refresh token passed is incorrect or expired."},
        {"issued by the server", issued, ""},
    };
    // Refresh uses the stored refresh token and writes the new record. For the undecodable case
    // only the prefix of the message is fixed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Stored) {
            ASSERT_TRUE(store_->Save("github/work", *c.Stored));
        } else {
            ASSERT_TRUE(store_->Delete("github/work"));
        }
        auto st = Credentials().Refresh(util::Context::Background());
        if (c.Error.empty()) {
            ASSERT_TRUE(st) << st.error().message();
            EXPECT_NE(Stored(), issued);
            // The first flow never waited, so the clock is still at kT0, and the refreshed token
            // expires one hour after it.
            EXPECT_EQ(GitHubTokenData::Decode(Stored())->ExpiresAt, kT0.Add(1h));
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message().rfind(c.Error, 0), 0u) << st.error().message();
        }
    }
}

// The default prompter.

class PrompterTest : public ::testing::Test {
protected:
    // Puts a fake xdg-open in bin_ that writes its argument count and then each argument on its
    // own line. It writes to a temporary file and renames it, so Args never reads a half-written
    // file.
    void SetUp() override {
        ASSERT_TRUE(util::MakeDirs(bin_.path(), 0755));
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << (bin_ / "args.tmp")
                                         << "'\nmv '" << (bin_ / "args.tmp") << "' '" << (bin_ / "args") << "'\n";
        ::chmod((bin_ / "xdg-open").c_str(), 0755);
    }
    // What the fake browser opener was given, once it ran.
    std::string Args() {
        // Polls for up to five seconds, because the opener may finish after PromptUser has
        // returned; if it never ran, the result is "<not run>".
        for (int i = 0; i < 500; ++i) {
            if (auto a = util::ReadFile(bin_ / "args")) return *a;
            std::this_thread::sleep_for(10ms);
        }
        return "<not run>";
    }

    TempDir bin_;
    TempDir empty_;
    std::ostringstream out_;
};

TEST_F(PrompterTest, OpensTheBrowserWhenItCan) {
    // The fake opener comes first on PATH.
    ScopedEnv path("PATH", bin_.path() + ":/usr/bin:/bin");
    ASSERT_TRUE(DefaultUserPrompter(true, &out_).PromptUser("https://github.com/login/device", "ABCD-1234"));
    EXPECT_EQ(out_.str(),
              "\nTo authenticate, please visit: https://github.com/login/device\nAnd enter the code: ABCD-1234\n\n"
              "Browser opened automatically.\n\n");
    // The opener got exactly one argument, the address itself.
    EXPECT_EQ(Args(), "1\nhttps://github.com/login/device\n");
}

TEST_F(PrompterTest, TellsTheUserWhenTheBrowserCannotBeOpened) {
    const std::string manual = "Please open the URL manually.\n\n";
    {
        // An empty directory as PATH means no opener can be found, and the error text reports the
        // failed start.
        ScopedEnv path("PATH", empty_.path());
        ASSERT_TRUE(DefaultUserPrompter(true, &out_).PromptUser("https://github.com/login/device", "ABCD-1234"));
        EXPECT_EQ(out_.str(),
                  "\nTo authenticate, please visit: https://github.com/login/device\nAnd enter the code: ABCD-1234\n\n"
                  "Could not open browser automatically: start xdg-open: No such file or directory\n" +
                      manual);
    }
    // Only web addresses go to the browser: whatever else a server sends is
    // shown, not opened.
    ScopedEnv path("PATH", bin_.path() + ":/usr/bin:/bin");
    // Only https addresses are opened. An option-like string, file and javascript schemes, and
    // even plain http are shown to the user but never opened.
    for (const char* uri : {"--help", "file:///etc/passwd", "http://example.com/device", "javascript:alert(1)"}) {
        SCOPED_TRACE(uri);
        out_.str("");
        ASSERT_TRUE(DefaultUserPrompter(true, &out_).PromptUser(uri, "X"));
        EXPECT_NE(out_.str().find("Could not open browser automatically: "), std::string::npos) << out_.str();
        EXPECT_NE(out_.str().find(manual), std::string::npos);
    }
    out_.str("");
    // With false, the prompter only prints the address and code and does not mention a browser at
    // all.
    ASSERT_TRUE(DefaultUserPrompter(false, &out_).PromptUser("https://github.com/login/device", "X"));
    EXPECT_EQ(out_.str(),
              "\nTo authenticate, please visit: https://github.com/login/device\nAnd enter the code: X\n\n");
    // Gives an opener that was wrongly started time to write its file before the test checks that
    // the file is absent.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(util::ReadFile(bin_ / "args")) << "the browser must not have been started";
}

// The connectivity check: whose token is this?

TEST_F(DeviceFlowTest, CheckConnectivityAsksGitHubForTheLogin) {
    // Points the API base URL at the sample server.
    ScopedEnv api("RUVO_GITHUB_API_URL", server_.URL());
    ScopedEnv unset("RUVO_TEST_NO_TOKEN", std::nullopt);
    server_.AddToken("ghp_known", "hubot");
    ASSERT_TRUE(store_->Save("github/stored", Record("gho_stored", {}).Encode()));
    server_.AddToken("gho_stored", "stored-user");
    config::Profile token_profile{"", {"token", "ghp_known", "", ""}, ""};
    config::Profile device_profile{"", {"device_flow", "", "", ""}, ""};

    struct Case {
        const char* Name;
        std::string ProfileName;
        config::Profile Profile;
        std::string Want;  // "user:<login>" or the error
    } cases[] = {
        {"a token GitHub knows", "p", token_profile, "user:hubot"},
        {"a stored device-flow token", "stored", device_profile, "user:stored-user"},
        {"a token GitHub refuses", "p", {"", {"token", "ghp_unknown", "", ""}, ""}, "GitHub API returned status 401"},
        {"no credentials",
         "p",
         {"", {"oauth", "", "", ""}, ""},
         "failed to create credentials: unknown auth method: oauth"},
        {"no token",
         "p",
         {"", {"env", "", "", "RUVO_TEST_NO_TOKEN"}, ""},
         "failed to get token: environment variable RUVO_TEST_NO_TOKEN is not set or empty"},
        // Device-flow profiles are judged by their stored record: never an
        // authorisation that waits for the user, never a refresh.
        {"no stored device-flow token", "missing", device_profile,
         "failed to get token: no usable stored token: no token stored"},
        {"an expired device-flow token", "expired", device_profile,
         "failed to get token: no usable stored token: stored token has expired and cannot be refreshed"},
        {"a refreshable device-flow token", "refreshable", device_profile,
         "unchecked:stored token has expired and is refreshed at its next use"},
    };
    // These records are dated from real time, because the connectivity check does not use the fake
    // clock.
    const util::Time now = util::Time::Now();
    ASSERT_TRUE(store_->Save("github/expired", Record("gho_stale", now.Add(-1h)).Encode()));
    ASSERT_TRUE(store_->Save("github/refreshable", Record("gho_stale", now.Add(-1h), "ghr_ok").Encode()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A success carries either a login or, in Unchecked, the reason the token was not sent to
        // the server.
        auto r = ProfileDiagnoser().CheckConnectivity(util::Context::Background(), c.ProfileName, c.Profile, store_);
        EXPECT_EQ(
            r ? (r->Unchecked.empty() ? "user:" + r->Username : "unchecked:" + r->Unchecked) : r.error().message(),
            c.Want);
        // Every device-flow failure is also marked ErrNoUsableToken.
        if (!r && c.Profile.Credentials.AuthMethod == "device_flow") {
            EXPECT_TRUE(r.error().Is(ErrNoUsableToken));
        }
    }
    // Connectivity checks never start a flow and never refresh a token.
    EXPECT_EQ(server_.RequestCount(SampleGitHub::kDeviceCode), 0);
    EXPECT_EQ(server_.RequestCount(SampleGitHub::kAccessToken), 0);
    const auto requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    // The first request came from the token profile: a GET of /user with that token as a bearer
    // token and these headers.
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Path, "/user");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer ghp_known");
    EXPECT_EQ(requests[0].Header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(requests[0].Header("User-Agent"), "ruvo");
}

}  // namespace
}  // namespace ruvo::github
