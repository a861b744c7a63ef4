/*
 * Implements GitHub's OAuth device flow and the stored token records it produces. DeviceFlowClient
 * posts form requests through the configured HTTP client and reads the JSON answers through
 * Members. Its Run method chains the device code request, the user prompt and the polling loop.
 * DeviceFlowAuth and DeviceFlowAuthenticator run that flow interactively for a login.
 * DeviceFlowCredentials serves tokens from the token store: it refreshes an expired record or
 * falls back to a new flow, then saves the result. Records hold absolute expiry times computed
 * from the answers' relative spans, and a zero time means no expiry.
 */
#include "github/device_flow.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <thread>

#include "config/token_store.hpp"
#include "github/endpoints.hpp"
#include "github/user.hpp"
#include "util/errorf.hpp"
#include "util/json.hpp"

// Passed to posix_spawnp so the started program inherits this process's environment.
extern char** environ;

namespace ruvo::github {

// Sentinels for error matching: ToError marks GitHub's error codes as ErrDeviceFlow, and
// CheckConnectivity reports ErrNoUsableToken.
const Error ErrDeviceFlow = Error::Sentinel("device flow error");
const Error ErrNoUsableToken = Error::Sentinel("no usable stored token");

namespace {

constexpr const char* kScope = "repo read:org read:project";
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Used when the device code answer gives no positive interval; each slow_down answer adds
// kSlowDownStep to the current wait.
constexpr auto kDefaultInterval = std::chrono::seconds(5);
constexpr auto kSlowDownStep = std::chrono::seconds(5);
// Spans in answers are clamped to a century so that no answer can overflow
// a point in time.
constexpr int64_t kMaxSpanSeconds = 100LL * 366 * 24 * 3600;

// Clamps to the range 0 to kMaxSpanSeconds, which is 3,162,240,000 seconds. A negative span
// becomes zero, and a huge expires_in still fits in a point in time.
util::Duration Seconds(int64_t s) { return std::chrono::seconds(std::clamp<int64_t>(s, 0, kMaxSpanSeconds)); }

// The message is "code" or "code: description", as DeviceFlowError::Message builds it.
Error ToError(const DeviceFlowError& e) { return Error::Like(ErrDeviceFlow, e.Message()); }

class SystemClock : public FlowClock {
public:
    util::Time Now() override { return util::Time::Now(); }
    // Returns what the context's WaitFor returns; Poll treats false as the context having ended.
    bool Wait(const util::Context& ctx, util::Duration d) override { return ctx.WaitFor(d); }
};

// Reads the members of a JSON answer: texts and integers. A member of the
// wrong type is an error; unknown members are ignored.
class Members {
public:
    explicit Members(const nlohmann::json& obj) : obj_(obj) {}

    // A missing or null member leaves out untouched, so the caller's default (empty text, zero)
    // stands.
    Status Text(const char* name, std::string& out) {
        auto it = obj_.find(name);
        if (it == obj_.end() || it->is_null()) return Ok();
        if (!it->is_string()) return Fail(Errorf("member {} is not a string", name));
        out = it->get<std::string>();
        return Ok();
    }
    Status Int(const char* name, int64_t& out) {
        auto it = obj_.find(name);
        if (it == obj_.end() || it->is_null()) return Ok();
        if (!it->is_number_integer()) return Fail(Errorf("member {} is not an integer", name));
        // Unsigned values above INT64_MAX are clamped, not wrapped. For example, 2^64-1 becomes
        // INT64_MAX, which Seconds then clamps again.
        out = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                       : it->get<int64_t>();
        return Ok();
    }
    Status Time(const char* name, util::Time& out) {
        std::string text;
        if (auto st = Text(name, text); !st) return st;
        // An absent or empty text leaves the zero time, which the records read as no expiry.
        if (text.empty()) return Ok();
        auto t = util::ParseRFC3339(text);
        if (!t) return Fail(t.error());
        out = *t;
        return Ok();
    }

private:
    const nlohmann::json& obj_;
};

Result<nlohmann::json> ParseObject(std::string_view body) {
    auto doc = util::ParseJSON(body);
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail("answer is not a JSON object");
    return doc;
}

Result<DeviceCodeResponse> DecodeDeviceCode(std::string_view body) {
    auto doc = ParseObject(body);
    if (!doc) return Fail(doc.error());
    DeviceCodeResponse r;
    Members m(*doc);
    // The initializer list is built first, so every member is read before any status is checked.
    // The first failing member in list order is the one reported.
    for (auto st : {m.Text("device_code", r.DeviceCode), m.Text("user_code", r.UserCode),
                    m.Text("verification_uri", r.VerificationURI), m.Int("expires_in", r.ExpiresIn),
                    m.Int("interval", r.Interval)}) {
        if (!st) return Fail(st.error());
    }
    return r;
}

Result<AccessTokenResponse> DecodeTokenAnswer(std::string_view body) {
    auto doc = ParseObject(body);
    if (!doc) return Fail(doc.error());
    AccessTokenResponse r;
    Members m(*doc);
    // error and error_description are kept in the same answer, so Judge and Poll can tell GitHub's
    // errors apart from tokens.
    for (auto st : {m.Text("access_token", r.AccessToken), m.Text("token_type", r.TokenType), m.Text("scope", r.Scope),
                    m.Int("expires_in", r.ExpiresIn), m.Text("refresh_token", r.RefreshToken),
                    m.Int("refresh_token_expires_in", r.RefreshTokenExpiresIn), m.Text("error", r.Error),
                    m.Text("error_description", r.ErrorDescription)}) {
        if (!st) return Fail(st.error());
    }
    return r;
}

// The token answer as debug output shows it: secrets replaced.
std::string RedactTokenAnswer(std::string_view body) {
    // An empty string stays visible, so debug output can still show an answer without a token. Any
    // other value of these members, including a non-string, becomes "***". A body that is not a
    // JSON object is hidden whole.
    auto doc = util::ParseJSON(body);
    if (!doc || !doc->is_object()) return "<redacted>";
    for (const char* name : {"access_token", "refresh_token"}) {
        auto it = doc->find(name);
        if (it != doc->end() && !(it->is_string() && it->get<std::string>().empty())) *it = "***";
    }
    return util::JsonWriter().Value(*doc).Take();
}

std::string RedactDeviceCodeAnswer(std::string_view body) {
    auto r = DecodeDeviceCode(body);
    if (!r) return "<redacted>";
    std::string out(body);
    if (r->DeviceCode.empty()) return out;
    // Replaces each occurrence of the device code in the raw body and keeps the rest as sent.
    // After a replacement, the search resumes just past the three-character "***".
    for (size_t pos = 0; (pos = out.find(r->DeviceCode, pos)) != std::string::npos; pos += 3) {
        out.replace(pos, r->DeviceCode.size(), "***");
    }
    return out;
}

template <typename Record>
bool RecordExpired(const Record& r, util::Time now) {
    // A zero expiry means the record never expires; otherwise the record counts as expired only
    // strictly after ExpiresAt.
    return !r.ExpiresAt.IsZero() && now > r.ExpiresAt;
}

template <typename Record>
bool RecordCanRefresh(const Record& r, util::Time now) {
    if (r.RefreshToken.empty()) return false;
    // Without a refresh token there is no refresh; a zero refresh expiry means no limit is known.
    if (r.RefreshTokenExpiresAt.IsZero()) return true;
    return now < r.RefreshTokenExpiresAt;
}

// A token answer as a result: GitHub's error, or the answer with a token.
Result<AccessTokenResponse> Judge(AccessTokenResponse answer) {
    // GitHub's error takes precedence over any token in the same answer.
    if (!answer.Error.empty()) return Fail(ToError({answer.Error, answer.ErrorDescription}));
    if (answer.AccessToken.empty()) return Fail("empty access token in response");
    return answer;
}

util::Time ExpiryFrom(util::Time now, int64_t seconds) {
    // A span of zero or less, including a missing one, gives the zero time, meaning no expiry. For
    // a current time T and expires_in 28800, the result is T plus eight hours.
    return seconds > 0 ? now.Add(Seconds(seconds)) : util::Time();
}

// Starts `program arg` without waiting for it; a thread of its own reaps it.
Status StartDetached(const char* program, const std::string& arg) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input is /dev/null, so it cannot read from this process's standard
    // input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
    // strerror(rc).
    const int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Fail(Errorf("start {}: {}", program, std::strerror(rc)));
    // Waiting on the child in a detached thread reaps it without holding up the prompt. waitpid is
    // retried only when a signal interrupts it.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return Ok();
}

}  // namespace

// Records.

std::string DeviceFlowError::Message() const {
    if (Description.empty()) return Code;
    return Code + ": " + Description;
}

bool GitHubTokenData::IsExpired(util::Time now) const { return RecordExpired(*this, now); }
bool GitHubTokenData::CanRefresh(util::Time now) const { return RecordCanRefresh(*this, now); }
bool TokenData::IsExpired(util::Time now) const { return RecordExpired(*this, now); }
bool TokenData::CanRefresh(util::Time now) const { return RecordCanRefresh(*this, now); }

// Empty optional texts are left out, while both expiry times are always written, zero or not;
// Decode reads them back through Members::Time.
std::string GitHubTokenData::Encode() const {
    util::JsonWriter w;
    w.BeginObject();
    w.Key("access_token").String(AccessToken);
    if (!TokenType.empty()) w.Key("token_type").String(TokenType);
    if (!Scope.empty()) w.Key("scope").String(Scope);
    w.Key("expires_at").TimeValue(ExpiresAt);
    if (!RefreshToken.empty()) w.Key("refresh_token").String(RefreshToken);
    w.Key("refresh_token_expires_at").TimeValue(RefreshTokenExpiresAt);
    w.EndObject();
    return w.Take();
}

Result<GitHubTokenData> GitHubTokenData::Decode(std::string_view json) {
    // The parser's message quotes the text around the fault, which here is
    // the token itself.
    auto doc = util::ParseJSON(json);
    if (!doc) return Fail("record is not valid JSON");
    if (!doc->is_object()) return Fail("record is not a JSON object");
    GitHubTokenData d;
    Members m(*doc);
    for (auto st : {m.Text("access_token", d.AccessToken), m.Text("token_type", d.TokenType), m.Text("scope", d.Scope),
                    m.Time("expires_at", d.ExpiresAt), m.Text("refresh_token", d.RefreshToken),
                    m.Time("refresh_token_expires_at", d.RefreshTokenExpiresAt)}) {
        if (!st) return Fail(st.error());
    }
    return d;
}

// Converts the answer's relative spans into absolute times counted from now. The callers in this
// file pass the clock's time read after the answer arrived.
GitHubTokenData GitHubTokenData::FromResponse(const AccessTokenResponse& r, util::Time now) {
    GitHubTokenData d;
    d.AccessToken = r.AccessToken;
    d.TokenType = r.TokenType;
    d.Scope = r.Scope;
    d.ExpiresAt = ExpiryFrom(now, r.ExpiresIn);
    d.RefreshToken = r.RefreshToken;
    d.RefreshTokenExpiresAt = ExpiryFrom(now, r.RefreshTokenExpiresIn);
    return d;
}

// Like GitHubTokenData::FromResponse but without the scope, so ToGitHubTokenData leaves Scope
// empty.
TokenData TokenData::FromResponse(const AccessTokenResponse& r, util::Time now) {
    TokenData d;
    d.AccessToken = r.AccessToken;
    d.TokenType = r.TokenType;
    d.ExpiresAt = ExpiryFrom(now, r.ExpiresIn);
    d.RefreshToken = r.RefreshToken;
    d.RefreshTokenExpiresAt = ExpiryFrom(now, r.RefreshTokenExpiresIn);
    return d;
}

GitHubTokenData TokenData::ToGitHubTokenData() const {
    GitHubTokenData d;
    d.AccessToken = AccessToken;
    d.TokenType = TokenType;
    d.ExpiresAt = ExpiresAt;
    d.RefreshToken = RefreshToken;
    d.RefreshTokenExpiresAt = RefreshTokenExpiresAt;
    return d;
}

// Prompter.

DefaultUserPrompter::DefaultUserPrompter(bool open_browser, std::ostream* out)
    : OpenBrowser(open_browser), out_(out ? out : &std::cout) {}

// Always returns Ok: a browser that fails to open only prints the fallback message, and the code
// stays on screen.
Status DefaultUserPrompter::PromptUser(const std::string& verification_uri, const std::string& user_code) {
    std::ostream& out = *out_;
    out << "\nTo authenticate, please visit: " << verification_uri << "\n";
    out << "And enter the code: " << user_code << "\n\n";
    if (OpenBrowser) {
        // The address comes from the server: only a web address goes to the
        // browser, and never as something xdg-open could take for an option.
        Status opened = util::CheckURL(verification_uri);
        // StartDetached runs only after CheckURL has passed, and either failure is reported
        // through the same message.
        if (opened) opened = StartDetached("xdg-open", verification_uri);
        if (!opened) {
            out << "Could not open browser automatically: " << opened.error().message() << "\n";
            out << "Please open the URL manually.\n";
        } else {
            out << "Browser opened automatically.\n";
        }
        out << "\n";
    }
    out.flush();
    return Ok();
}

std::shared_ptr<FlowClock> SystemFlowClock() { return std::make_shared<SystemClock>(); }

// Wire protocol.

DeviceFlowClient::DeviceFlowClient(DeviceFlowOptions options) : opts_(std::move(options)) {
    // Fills each option left empty with its default. ClientID can still end up empty if the
    // default is empty, which Run and RequestRefresh check.
    if (opts_.ClientID.empty()) opts_.ClientID = OAuthClientID();
    if (!opts_.HTTP) opts_.HTTP = util::NewHttpClient();
    if (opts_.DeviceCodeURL.empty()) opts_.DeviceCodeURL = DeviceCodeURL();
    if (opts_.AccessTokenURL.empty()) opts_.AccessTokenURL = AccessTokenURL();
    if (!opts_.Clock) opts_.Clock = SystemFlowClock();
    if (opts_.Out == nullptr) opts_.Out = &std::cout;
}

// Debug output prints debug_body instead of the encoded form, so callers pass a copy with secrets
// masked. The response status is printed only when the request itself succeeded.
Result<util::HttpResponse> DeviceFlowClient::Post(const util::Context& ctx, const std::string& url,
                                                  const std::map<std::string, std::string>& form,
                                                  const std::string& debug_body) {
    util::HttpRequest req;
    req.Method = "POST";
    req.URL = url;
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.Headers.Add("Accept", "application/json");
    req.Body = util::EncodeForm(form);
    if (debug_) {
        *opts_.Out << "[DEBUG] POST " << url << "\n";
        *opts_.Out << "[DEBUG] Request Body: " << debug_body << "\n";
    }
    auto resp = opts_.HTTP->Do(ctx, req);
    if (resp && debug_) *opts_.Out << "[DEBUG] Response Status: " << resp->Status << "\n";
    return resp;
}

Result<DeviceCodeResponse> DeviceFlowClient::RequestDeviceCode(const util::Context& ctx) {
    const std::map<std::string, std::string> form{{"client_id", opts_.ClientID}, {"scope", kScope}};
    // The device code request carries no secret, so the real form is printed.
    auto resp = Post(ctx, opts_.DeviceCodeURL, form, util::EncodeForm(form));
    if (!resp) return Fail(resp.error());
    if (debug_) *opts_.Out << "[DEBUG] Response Body: " << RedactDeviceCodeAnswer(resp->Body) << "\n";
    if (resp->Status != 200) return Fail(Errorf("unexpected status code: {}, body: {}", resp->Status, resp->Body));
    auto r = DecodeDeviceCode(resp->Body);
    if (!r) return Fail(Wrap("failed to parse response", r.error()));
    return r;
}

// The status is not checked here; the answer's error member decides, through Judge or Poll.
Result<AccessTokenResponse> DeviceFlowClient::SendTokenRequest(const util::Context& ctx,
                                                               const std::map<std::string, std::string>& form,
                                                               const std::string& debug_body) {
    auto resp = Post(ctx, opts_.AccessTokenURL, form, debug_body);
    if (!resp) return Fail(resp.error());
    if (debug_) *opts_.Out << "[DEBUG] Response Body: " << RedactTokenAnswer(resp->Body) << "\n";
    // Whatever the status: GitHub answers errors with a JSON body too.
    auto r = DecodeTokenAnswer(resp->Body);
    if (!r) return Fail(Wrap("failed to parse response", r.error()));
    return r;
}

Result<AccessTokenResponse> DeviceFlowClient::SendDeviceTokenRequest(const util::Context& ctx,
                                                                     const std::string& device_code) {
    return SendTokenRequest(ctx,
                            {{"client_id", opts_.ClientID}, {"device_code", device_code}, {"grant_type", kDeviceGrant}},
                            fmt::format("client_id={}&device_code=***&grant_type={}", opts_.ClientID, kDeviceGrant));
}

Result<AccessTokenResponse> DeviceFlowClient::RequestRefresh(const util::Context& ctx,
                                                             const std::string& refresh_token) {
    if (opts_.ClientID.empty()) return Fail(kNoClientIDMessage);
    auto answer = SendTokenRequest(
        ctx, {{"client_id", opts_.ClientID}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}},
        fmt::format("client_id={}&grant_type=refresh_token&refresh_token=***", opts_.ClientID));
    if (!answer) return Fail(answer.error());
    return Judge(std::move(*answer));
}

Result<AccessTokenResponse> DeviceFlowClient::Poll(const util::Context& ctx, const DeviceCodeResponse& code) {
    // With interval 5 and two slow_down answers, the wait grows from 5 to 10 to 15 seconds; it
    // never shrinks.
    util::Duration wait = code.Interval > 0 ? Seconds(code.Interval) : util::Duration(kDefaultInterval);
    // The deadline is fixed once from expires_in. A missing or zero span makes it the start time,
    // so polling stops at the first check that finds the clock past it.
    const util::Time deadline = clock().Now().Add(Seconds(code.ExpiresIn));
    for (;;) {
        if (auto st = ctx.Err(); !st) return Fail(st.error());
        if (clock().Now() > deadline) return Fail("device code expired");
        auto answer = SendDeviceTokenRequest(ctx, code.DeviceCode);
        if (!answer) return Fail(answer.error());
        if (answer->Error == "slow_down") {
            wait += kSlowDownStep;
        } else if (answer->Error != "authorization_pending") {
            return Judge(std::move(*answer));
        }
        if (!clock().Wait(ctx, wait)) {
            auto st = ctx.Err();
            // When the wait is cut short, the context's own error is returned; if the context
            // reports none, ErrCancelled is returned.
            return Fail(st ? ErrCancelled : st.error());
        }
    }
}

Result<AccessTokenResponse> DeviceFlowClient::Run(const util::Context& ctx, UserPrompter& prompter) {
    // Checked before any request, so no device code is requested without a client ID.
    if (opts_.ClientID.empty()) return Fail(kNoClientIDMessage);
    auto code = RequestDeviceCode(ctx);
    if (!code) return Fail(Wrap("failed to request device code", code.error()));
    if (auto st = prompter.PromptUser(code->VerificationURI, code->UserCode); !st) {
        return Fail(Wrap("failed to prompt user", st.error()));
    }
    auto answer = Poll(ctx, *code);
    if (!answer) return Fail(Wrap("failed to get access token", answer.error()));
    return answer;
}

// Interactive authoriser.

DeviceFlowAuth::DeviceFlowAuth(Options options)
    : client_(std::move(options.Flow)), prompter_(std::move(options.Prompter)) {
    client_.SetDebug(options.Debug);
    // The default prompter opens a browser and writes to the client's output stream.
    if (!prompter_) prompter_ = std::make_shared<DefaultUserPrompter>(true, client_.options().Out);
}

Result<TokenData> DeviceFlowAuth::GetTokenDataWithContext(const util::Context& ctx) {
    auto answer = client_.Run(ctx, *prompter_);
    if (!answer) return Fail(answer.error());
    // The clock is read after polling, so the spans count from when the token arrived.
    return TokenData::FromResponse(*answer, client_.clock().Now());
}

std::unique_ptr<DeviceFlowAuth> NewDeviceFlowAuth() {
    return std::make_unique<DeviceFlowAuth>(DeviceFlowAuth::Options{});
}

Result<std::pair<GitHubTokenData, std::string>> DeviceFlowAuthenticator::Authenticate(const util::Context& ctx) {
    // A new authoriser is built on every call, so no flow state carries over from one call to the
    // next.
    DeviceFlowAuth auth(opts_.Auth);
    auto data = auth.GetTokenDataWithContext(ctx);
    if (!data) return Fail(Wrap("authentication failed", data.error()));
    GitHubTokenData record = data->ToGitHubTokenData();
    // The flow's HTTP client, when one was given, is reused for the username request.
    std::shared_ptr<util::HttpClient> http = opts_.Auth.Flow.HTTP ? opts_.Auth.Flow.HTTP : util::NewHttpClient();
    auto login =
        GetGitHubUsername(ctx, *http, opts_.APIBaseURL.empty() ? APIBaseURL() : opts_.APIBaseURL, record.AccessToken);
    if (!login) return Fail(Wrap("failed to get GitHub username", login.error()));
    return std::make_pair(std::move(record), std::move(*login));
}

// Daemon-side credentials.

DeviceFlowCredentials::DeviceFlowCredentials(std::string profile_name, std::shared_ptr<core::TokenStore> store)
    : DeviceFlowCredentials(std::move(profile_name), std::move(store), Options{}) {}

DeviceFlowCredentials::DeviceFlowCredentials(std::string profile_name, std::shared_ptr<core::TokenStore> store,
                                             Options options)
    : profileName_(std::move(profile_name)),
      store_(std::move(store)),
      client_(std::move(options.Flow)),
      prompter_(std::move(options.Prompter)) {
    if (!prompter_) prompter_ = std::make_shared<DefaultUserPrompter>(true, client_.options().Out);
}

// The store key derives from the profile name, which deviceFlowCredentials validates before these
// credentials are built.
std::string DeviceFlowCredentials::Key() const { return config::TokenKey(profileName_); }

Result<std::optional<GitHubTokenData>> DeviceFlowCredentials::LoadRecord() {
    if (!store_) return Fail("no token store");
    auto data = store_->Load(Key());
    if (!data) return Fail(data.error());
    // An absent entry is not an error: it gives an empty optional, unlike a store failure or a
    // decode failure.
    if (!*data) return std::optional<GitHubTokenData>();
    auto record = GitHubTokenData::Decode(**data);
    if (!record) return Fail(Wrap("failed to unmarshal token data", record.error()));
    return std::optional<GitHubTokenData>(std::move(*record));
}

Status DeviceFlowCredentials::SaveRecord(const GitHubTokenData& record) {
    if (!store_) return Fail("no token store");
    return store_->Save(Key(), record.Encode());
}

Result<std::string> DeviceFlowCredentials::GetToken(const util::Context& ctx) {
    std::ostream& out = *client_.options().Out;
    std::optional<GitHubTokenData> record;
    // A load failure is only a warning; the method goes on as if nothing were stored, which ends
    // in a new authorisation.
    if (auto loaded = LoadRecord(); loaded) {
        record = std::move(*loaded);
    } else {
        out << "Warning: failed to load stored token: " << loaded.error().message() << "\n";
    }

    const util::Time now = client_.clock().Now();
    // A valid record is served without any network request.
    if (record && !record->IsExpired(now)) return record->AccessToken;

    if (record && record->CanRefresh(now)) {
        // A failed refresh is silent: the flow below takes over.
        if (Refresh(ctx)) {
            auto reloaded = LoadRecord();
            if (reloaded && *reloaded) return (*reloaded)->AccessToken;
            out << "Warning: failed to reload token after refresh: "
                << (reloaded ? std::string("no token stored") : reloaded.error().message()) << "\n";
        }
    }

    // Blocks until the user authorises, the device code expires or ctx ends.
    auto answer = client_.Run(ctx, *prompter_);
    if (!answer) return Fail(answer.error());
    GitHubTokenData fresh = GitHubTokenData::FromResponse(*answer, client_.clock().Now());
    // A save failure is only a warning: the new token is still returned, but it is not kept for
    // later calls.
    if (auto st = SaveRecord(fresh); !st) out << "Warning: failed to save token: " << st.error().message() << "\n";
    out.flush();
    return fresh.AccessToken;
}

Status DeviceFlowCredentials::Refresh(const util::Context& ctx) {
    // Loads the record anew instead of taking one from the caller, so it refreshes whatever the
    // store holds now.
    auto record = LoadRecord();
    if (!record) return Fail(Wrap("failed to load token", record.error()));
    if (!*record || (*record)->RefreshToken.empty()) return Fail("no refresh token available");
    auto answer = client_.RequestRefresh(ctx, (*record)->RefreshToken);
    if (!answer) return Fail(answer.error());
    // The new answer replaces the whole record; if the answer carries no refresh token, the saved
    // record has none.
    return SaveRecord(GitHubTokenData::FromResponse(*answer, client_.clock().Now()));
}

// Reads only the store and the clock; unlike GetToken, it never prompts, refreshes or writes. A
// load failure or a missing record returns with State default-constructed and a reason set.
StoredTokenCheck DeviceFlowCredentials::CheckStoredToken() {
    StoredTokenCheck check;
    auto loaded = LoadRecord();
    if (!loaded) {
        check.Reason = "failed to load stored token: " + loaded.error().message();
        return check;
    }
    if (!*loaded) {
        check.Reason = "no token stored";
        return check;
    }
    const GitHubTokenData& record = **loaded;
    const util::Time now = client_.clock().Now();
    if (!record.IsExpired(now)) {
        check.State = StoredTokenCheck::Usability::Usable;
        check.Token = record.AccessToken;
        return check;
    }
    // Reached only with an expired record, which is Refreshable when a refresh token exists and
    // has not passed its own expiry.
    if (record.CanRefresh(now)) {
        check.State = StoredTokenCheck::Usability::Refreshable;
        check.Reason = "stored token has expired and is refreshed at its next use";
        return check;
    }
    check.Reason = "stored token has expired and cannot be refreshed";
    return check;
}

}  // namespace ruvo::github
