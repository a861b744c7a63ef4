// GitHub's OAuth device flow (RFC 8628): ask for a device code, show the user
// where to enter it, poll until they approve, receive a token.
//
// Two users share one wire protocol (DeviceFlowClient):
//   - DeviceFlowAuth, the interactive authoriser of `init`, `profile add` and
//     `test-auth`: runs the flow once and hands back the token record; the
//     caller stores it. DeviceFlowAuthenticator adds the GitHub login.
//   - DeviceFlowCredentials, the daemon-side `device_flow` credentials: uses
//     the record kept in the token store while it is valid, refreshes it when
//     it has expired and can be refreshed, and otherwise runs the whole flow
//     again and stores the result.
//
// Tokens, refresh tokens and device codes never reach an error message; the
// debug output of `test-auth` shows them as ***.
//
// Every wait goes through a FlowClock, so tests run a whole flow, slow_down
// answers and code expiry included, without sleeping.
//
// Thread safety: a DeviceFlowAuth or DeviceFlowCredentials runs one flow at
// a time from one thread; two GetToken calls for the same profile at once
// would each run their own refresh or flow. The setters are not for use
// while a call is running.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/credentials.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/http.hpp"
#include "util/time.hpp"

namespace ruvo::github {

// GitHub's answer to the device-code request.
struct DeviceCodeResponse {
    std::string DeviceCode;
    std::string UserCode;
    std::string VerificationURI;
    int64_t ExpiresIn = 0;  // seconds
    int64_t Interval = 0;   // seconds
};

// GitHub's answer to a token or refresh request.
struct AccessTokenResponse {
    std::string AccessToken;
    std::string TokenType;
    std::string Scope;
    int64_t ExpiresIn = 0;  // seconds
    std::string RefreshToken;
    int64_t RefreshTokenExpiresIn = 0;  // seconds
    std::string Error;
    std::string ErrorDescription;
};

// An OAuth error answer ("authorization_pending", "access_denied", ...).
struct DeviceFlowError {
    std::string Code;
    std::string Description;
    // The code alone, or "<code>: <description>".
    std::string Message() const;
};

// Every DeviceFlowError turned into an Error matches this sentinel.
extern const Error ErrDeviceFlow;

// The token record kept in the token store, as compact JSON with the members
// access_token, token_type, scope, expires_at, refresh_token,
// refresh_token_expires_at (empty texts omitted, times always written; the
// zero time means "never" / "unset").
struct GitHubTokenData {
    std::string AccessToken;
    std::string TokenType;
    std::string Scope;
    util::Time ExpiresAt;
    std::string RefreshToken;
    util::Time RefreshTokenExpiresAt;

    const std::string& Token() const { return AccessToken; }
    // True when the token expires and `now` is after that time.
    bool IsExpired(util::Time now) const;
    // True with a refresh token that has no expiry or has not expired.
    bool CanRefresh(util::Time now) const;

    std::string Encode() const;
    // Records without `scope` (written by `init`) decode too.
    static Result<GitHubTokenData> Decode(std::string_view json);
    // Expiry times are `now` plus the answer's spans when they are positive.
    static GitHubTokenData FromResponse(const AccessTokenResponse& r, util::Time now);
};

// The interactive authoriser's record: GitHubTokenData without `scope`.
struct TokenData {
    std::string AccessToken;
    std::string TokenType;
    util::Time ExpiresAt;
    std::string RefreshToken;
    util::Time RefreshTokenExpiresAt;

    bool IsExpired(util::Time now) const;
    bool CanRefresh(util::Time now) const;
    static TokenData FromResponse(const AccessTokenResponse& r, util::Time now);
    GitHubTokenData ToGitHubTokenData() const;
};

// Shows the user where to go and which code to enter.
class UserPrompter {
public:
    virtual ~UserPrompter() = default;
    virtual Status PromptUser(const std::string& verification_uri, const std::string& user_code) = 0;
};

// Prints the address and the code and, when OpenBrowser is on, starts
// `xdg-open <address>` without waiting for it. Only http(s) addresses (plain
// http only on loopback hosts) are handed to the browser; anything else is
// left for the user to open. Never fails.
class DefaultUserPrompter : public UserPrompter {
public:
    explicit DefaultUserPrompter(bool open_browser, std::ostream* out = nullptr);  // null: standard output
    Status PromptUser(const std::string& verification_uri, const std::string& user_code) override;

    bool OpenBrowser;

private:
    std::ostream* out_;
};

// Time as the flow sees it.
class FlowClock {
public:
    virtual ~FlowClock() = default;
    virtual util::Time Now() = 0;
    // Waits for `d` or until `ctx` ends; false when `ctx` ended first.
    virtual bool Wait(const util::Context& ctx, util::Duration d) = 0;
};

// The wall clock and Context::WaitFor.
std::shared_ptr<FlowClock> SystemFlowClock();

// Where the flow's requests go and what it uses; empty members mean the
// defaults: OAuthClientID(), a new libcurl client, DeviceCodeURL(),
// AccessTokenURL(), the system clock, standard output.
struct DeviceFlowOptions {
    std::string ClientID;
    std::shared_ptr<util::HttpClient> HTTP;
    std::string DeviceCodeURL;
    std::string AccessTokenURL;
    std::shared_ptr<FlowClock> Clock;
    std::ostream* Out = nullptr;  // warnings and debug lines
};

// The wire protocol shared by both users.
class DeviceFlowClient {
public:
    explicit DeviceFlowClient(DeviceFlowOptions options);

    // Prints each request and answer (secrets as ***) to the output stream.
    void SetDebug(bool on) { debug_ = on; }
    void SetHTTPClient(std::shared_ptr<util::HttpClient> http) { opts_.HTTP = std::move(http); }
    const DeviceFlowOptions& options() const { return opts_; }
    FlowClock& clock() const { return *opts_.Clock; }

    // The whole flow: device code, prompt, polling. Fails at once without a
    // client identifier; otherwise with "failed to request device code: ...",
    // "failed to prompt user: ..." or "failed to get access token: ..."
    // (around "device code expired", a DeviceFlowError such as access_denied,
    // a transport error or the context's error).
    Result<AccessTokenResponse> Run(const util::Context& ctx, UserPrompter& prompter);

    Result<DeviceCodeResponse> RequestDeviceCode(const util::Context& ctx);
    // A new token for a refresh token; a DeviceFlowError (matching
    // ErrDeviceFlow) when GitHub answered with an error; "empty access token
    // in response".
    Result<AccessTokenResponse> RequestRefresh(const util::Context& ctx, const std::string& refresh_token);

private:
    Result<util::HttpResponse> Post(const util::Context& ctx, const std::string& url,
                                    const std::map<std::string, std::string>& form, const std::string& debug_body);
    // A decoded token answer, not yet judged (GitHub's error codes included).
    Result<AccessTokenResponse> SendTokenRequest(const util::Context& ctx,
                                                 const std::map<std::string, std::string>& form,
                                                 const std::string& debug_body);
    Result<AccessTokenResponse> SendDeviceTokenRequest(const util::Context& ctx, const std::string& device_code);
    Result<AccessTokenResponse> Poll(const util::Context& ctx, const DeviceCodeResponse& code);

    DeviceFlowOptions opts_;
    bool debug_ = false;
};

// The interactive authoriser: runs the flow once, stores nothing.
class DeviceFlowAuth {
public:
    struct Options {
        DeviceFlowOptions Flow;
        std::shared_ptr<UserPrompter> Prompter;  // empty: DefaultUserPrompter with the browser on
        bool Debug = false;
    };
    explicit DeviceFlowAuth(Options options);

    Result<TokenData> GetTokenDataWithContext(const util::Context& ctx);

private:
    DeviceFlowClient client_;
    std::shared_ptr<UserPrompter> prompter_;
};

// The authoriser of `init` and `profile add`: default HTTP client and
// prompter, browser on, debug off.
std::unique_ptr<DeviceFlowAuth> NewDeviceFlowAuth();

// Runs the interactive flow and finds out whose token it is.
class DeviceFlowAuthenticator {
public:
    struct Options {
        DeviceFlowAuth::Options Auth;
        std::string APIBaseURL;  // empty: APIBaseURL()
    };
    DeviceFlowAuthenticator() : DeviceFlowAuthenticator(Options{}) {}
    explicit DeviceFlowAuthenticator(Options options) : opts_(std::move(options)) {}

    // (record without scope, GitHub login). Fails with "authentication
    // failed: ..." or "failed to get GitHub username: ...".
    Result<std::pair<GitHubTokenData, std::string>> Authenticate(
        const util::Context& ctx = util::Context::Background());

private:
    Options opts_;
};

// What a profile's stored token record allows without asking the user.
struct StoredTokenCheck {
    enum class Usability {
        Usable,       // a token that has not expired
        Refreshable,  // expired, with a refresh token that is still valid
        Unusable,     // missing, unreadable, or expired for good
    };
    Usability State = Usability::Unusable;
    std::string Token;   // the access token, only when Usable
    std::string Reason;  // why it is not Usable; never quotes the record
};

// Every "no usable stored token" error matches this sentinel.
extern const Error ErrNoUsableToken;

// The daemon-side `device_flow` credentials of one profile.
class DeviceFlowCredentials : public core::Credentials {
public:
    struct Options {
        DeviceFlowOptions Flow;
        std::shared_ptr<UserPrompter> Prompter;  // empty: DefaultUserPrompter with the browser on
    };
    DeviceFlowCredentials(std::string profile_name, std::shared_ptr<core::TokenStore> store);
    DeviceFlowCredentials(std::string profile_name, std::shared_ptr<core::TokenStore> store, Options options);

    void SetHTTPClient(std::shared_ptr<util::HttpClient> http) { client_.SetHTTPClient(std::move(http)); }
    void SetPrompter(std::shared_ptr<UserPrompter> prompter) { prompter_ = std::move(prompter); }

    // The stored token while it is valid; else a refreshed one; else a new
    // flow's (interactive). Store problems print warnings and do not stop it.
    Result<std::string> GetToken(const util::Context& ctx) override;
    // Refreshes the stored record: "failed to load token: ...", "no refresh
    // token available", or the refresh request's or the store's error.
    Status Refresh(const util::Context& ctx) override;

    // Judges the stored record at the clock's time; reads the store only:
    // sends no request, writes nothing and never prompts.
    StoredTokenCheck CheckStoredToken();

private:
    // The stored record; nullopt when there is none.
    Result<std::optional<GitHubTokenData>> LoadRecord();
    Status SaveRecord(const GitHubTokenData& record);
    std::string Key() const;

    std::string profileName_;
    std::shared_ptr<core::TokenStore> store_;
    DeviceFlowClient client_;
    std::shared_ptr<UserPrompter> prompter_;
};

}  // namespace ruvo::github
