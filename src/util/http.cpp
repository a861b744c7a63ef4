/*
 * Runs HTTP requests through a libcurl that is loaded at run time with dlopen, and adds the
 * helpers around it: a header list matched without regard to case, URL checks, form encoding and
 * status texts. CheckURL accepts https, or plain http only for loopback hosts, and refuses URLs
 * with credentials. CurlClient keeps one easy handle inside one multi handle, created on first use
 * and reused under a mutex, so it serves one request at a time. Do follows redirects itself, so
 * each hop is checked again. Send sets up a Transfer that the libcurl callbacks fill, Drive polls
 * until the transfer ends, stalls or is cancelled, and Finish reads the result.
 */
#include "util/http.hpp"

// Only the declarations are used: the functions come from dlopen, so the
// type-checking macros that wrap curl_easy_setopt must stay out of the way.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/dynlib.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::util {

// ---------------------------------------------------------------- headers

namespace {

// Lengths are compared first, then each byte after std::tolower; the cast to unsigned char keeps
// bytes above 127 from reaching tolower as negative values. For example, "Content-Type" and
// "content-type" are equal.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The front loses only blanks and tabs, the back also CR and LF, because libcurl hands over header
// lines with their "\r\n". For example, " text/html\r\n" becomes "text/html".
std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

// Every field with this name in any case is removed first, so exactly one remains, and it moves to
// the end of the list.
void HttpHeaders::Set(std::string_view name, std::string value) {
    Remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Returns the first match. An absent field and a field with an empty value both give "", so Has
// tells them apart.
std::string HttpHeaders::Get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (EqualFold(k, name)) return v;
    }
    return {};
}

bool HttpHeaders::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

// The sink captures only the descriptor number and never closes it, so the caller keeps `fd` open
// for as long as the sink may run.
HttpBodySink FileDescriptorSink(int fd) {
    return [fd](std::string_view chunk) { return WriteAll(fd, chunk, ""); };
}

// ---------------------------------------------------------------- URLs

namespace {

// Userinfo only records that an '@' appeared in the authority; the credentials themselves are
// dropped.
struct URLParts {
    std::string Scheme;  // lower case
    std::string Host;    // lower case, without brackets
    bool Userinfo = false;
};

Result<URLParts> SplitURL(std::string_view url) {
    const auto sep = url.find("://");
    // sep == 0 means the URL begins with "://", so the scheme would be empty.
    if (sep == std::string_view::npos || sep == 0) return Fail(Errorf("invalid URL {}", Quote(url)));
    URLParts p;
    p.Scheme = Lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    // When none of "/?#" occurs, find_first_of gives npos and the authority runs to the end of the
    // string.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // rfind takes the last '@', so a password that contains '@' still leaves only the host and
    // port after it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        p.Userinfo = true;
        authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Fail(Errorf("invalid URL {}", Quote(url)));
        // "[]" gives an empty host, which fails the check below.
        p.Host = Lower(authority.substr(1, close - 1));
    } else {
        p.Host = Lower(authority.substr(0, authority.find(':')));
    }
    if (p.Host.empty()) return Fail(Errorf("invalid URL {}: no host", Quote(url)));
    return p;
}

bool IsLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

}  // namespace

Status CheckURL(std::string_view url) {
    auto parts = SplitURL(url);
    if (!parts) return Fail(parts.error());
    if (parts->Userinfo) return Fail(Errorf("refusing URL with credentials for host {}", parts->Host));
    if (parts->Scheme == "https") return Ok();
    if (parts->Scheme == "http") {
        if (IsLoopbackHost(parts->Host)) return Ok();
        return Fail(Errorf("refusing plain http URL {}: http is allowed only for loopback hosts", Quote(url)));
    }
    return Fail(Errorf("unsupported URL scheme {} in {}", Quote(parts->Scheme), Quote(url)));
}

// Gives "" for a URL that cannot be parsed.
std::string URLHost(std::string_view url) {
    auto parts = SplitURL(url);
    return parts ? parts->Host : std::string();
}

// Keeps the unreserved characters of RFC 3986 and writes every other byte as '%' plus two
// uppercase hex digits. For example, '/' (0x2F) gives "%" then kHex[2] and kHex[15], that is
// "%2F". A multi-byte UTF-8 character is escaped byte by byte.
std::string URLEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Pairs come out in the map's key order. For example, {"q": "a b", "x": "1&2"} gives
// "q=a+b&x=1%262".
std::string EncodeForm(const std::map<std::string, std::string>& fields) {
    auto escape = [](std::string_view s) {
        std::string e = URLEscape(s);
        // Forms write a blank as '+'.
        std::string out;
        for (size_t i = 0; i < e.size(); ++i) {
            // A literal "%" in the input was already escaped as "%25", so an input "%20" becomes
            // "%2520" and is not mistaken for a blank.
            if (e.compare(i, 3, "%20") == 0) {
                out.push_back('+');
                i += 2;
            } else {
                out.push_back(e[i]);
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out.push_back('&');
        out += escape(k);
        out.push_back('=');
        out += escape(v);
    }
    return out;
}

// Known codes get their reason phrase ("404 Not Found"); others give the bare number ("418").
std::string StatusText(int status) {
    static const std::map<int, const char*> kTexts = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {409, "Conflict"},
        {410, "Gone"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    const auto it = kTexts.find(status);
    return it == kTexts.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

// ---------------------------------------------------------------- libcurl

namespace {

constexpr std::string_view kCurlWhat = "libcurl";
constexpr std::string_view kCurlHint = "install the libcurl4 package";

// The part of libcurl's interface this client uses, named after the C
// functions.
// NOLINTBEGIN(readability-identifier-naming)
struct CurlApi {
    // Each pointer has the exact type of the function declared in curl.h, so calls are checked
    // against the header's prototypes even though the addresses come from the loaded library.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_strerror) multi_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};
// NOLINTEND(readability-identifier-naming)

Result<CurlApi> OpenCurl(const std::vector<std::string>& names) {
    // The library handle is not closed here, so the loaded function pointers stay usable after
    // this function returns.
    auto lib = OpenSharedLibrary(kCurlWhat, names, kCurlHint);
    if (!lib) return Fail(lib.error());
    CurlApi api;
    void* h = *lib;
    // The initializer list evaluates every LoadSymbol before the loop starts, so every symbol is
    // tried, but only the first failure in list order is reported.
    for (Status s : {
             LoadSymbol(h, kCurlWhat, "curl_global_init", api.global_init),
             LoadSymbol(h, kCurlWhat, "curl_easy_init", api.easy_init),
             LoadSymbol(h, kCurlWhat, "curl_easy_cleanup", api.easy_cleanup),
             LoadSymbol(h, kCurlWhat, "curl_easy_reset", api.easy_reset),
             LoadSymbol(h, kCurlWhat, "curl_easy_setopt", api.easy_setopt),
             LoadSymbol(h, kCurlWhat, "curl_easy_getinfo", api.easy_getinfo),
             LoadSymbol(h, kCurlWhat, "curl_easy_strerror", api.easy_strerror),
             LoadSymbol(h, kCurlWhat, "curl_multi_init", api.multi_init),
             LoadSymbol(h, kCurlWhat, "curl_multi_cleanup", api.multi_cleanup),
             LoadSymbol(h, kCurlWhat, "curl_multi_add_handle", api.multi_add_handle),
             LoadSymbol(h, kCurlWhat, "curl_multi_remove_handle", api.multi_remove_handle),
             LoadSymbol(h, kCurlWhat, "curl_multi_perform", api.multi_perform),
             LoadSymbol(h, kCurlWhat, "curl_multi_poll", api.multi_poll),
             LoadSymbol(h, kCurlWhat, "curl_multi_wakeup", api.multi_wakeup),
             LoadSymbol(h, kCurlWhat, "curl_multi_info_read", api.multi_info_read),
             LoadSymbol(h, kCurlWhat, "curl_multi_strerror", api.multi_strerror),
             LoadSymbol(h, kCurlWhat, "curl_slist_append", api.slist_append),
             LoadSymbol(h, kCurlWhat, "curl_slist_free_all", api.slist_free_all),
         }) {
        if (!s) return Fail(s.error());
    }
    // curl_global_init runs once for each successful OpenCurl. DefaultCurl calls OpenCurl only
    // once per process, while a client with its own CurlLibraries calls it again.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail(Error("libcurl: global initialisation failed"));
    return api;
}

// The installed libcurl, loaded once per process.
Result<const CurlApi*> DefaultCurl() {
    static std::once_flag once;
    static Result<CurlApi> loaded = Fail(Error("libcurl: not loaded"));
    // std::call_once also caches a failure, so a missing libcurl is not looked for again later in
    // the process.
    std::call_once(once, [] { loaded = OpenCurl({"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so"}); });
    if (!loaded) return Fail(loaded.error());
    return &*loaded;
}

// Wakes a transfer's wait from a cancellation callback. The callback may run
// on another thread after the transfer ended, so the client detaches the
// multi handle before freeing it.
struct Waker {
    Mutex Mu;
    // Both stay null until Ensure succeeds. The client's destructor sets Multi back to null under
    // Mu before freeing the handle, so a late Wake does nothing.
    const CurlApi* API RUVO_GUARDED_BY(Mu) = nullptr;
    CURLM* Multi RUVO_GUARDED_BY(Mu) = nullptr;

    // curl_multi_wakeup may be called from any thread and makes a pending curl_multi_poll return
    // early.
    void Wake() {
        MutexLock lock(Mu);
        if (API && Multi) API->multi_wakeup(Multi);
    }
};

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
    const CurlApi* API = nullptr;
    CURL* Easy = nullptr;
    HttpResponse* Response = nullptr;
    const HttpBodySink* Sink = nullptr;
    // The cap applies only to a body kept in memory, not to one passed to a sink.
    int64_t MaxBody = 0;
    // Written by all three callbacks and read by Drive to detect a stall.
    Clock::time_point LastActivity;
    // The progress callback also runs when nothing moves, so only a change in these counters
    // counts as activity.
    curl_off_t LastUp = 0;
    curl_off_t LastDown = 0;
    // Holds its default, successful state unless a callback returned 0, which makes libcurl abort
    // the transfer. Send reports this reason instead of libcurl's generic write error.
    Status Err;  // why a callback stopped the transfer
    // Chosen once, at the first body chunk, while Decided is still false.
    bool Sinking = false;
    bool Decided = false;
};

// libcurl calls this once for each header line, including the status line and the blank line that
// ends the headers. Returning len lets the transfer continue.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->LastActivity = Clock::now();
    std::string_view line(data, len);
    // Clearing here means only the last answer's headers remain.
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after 100 Continue, for instance).
        t->Response->Headers = HttpHeaders();
        return len;
    }
    const auto colon = line.find(':');
    // The blank line and lines without a name have no usable colon and are skipped.
    if (colon == std::string_view::npos || colon == 0) return len;
    t->Response->Headers.Add(std::string(TrimSpace(line.substr(0, colon))),
                             std::string(TrimSpace(line.substr(colon + 1))));
    return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->LastActivity = Clock::now();
    // The status is known by the first body chunk. Only a 2xx body goes to the sink, so an error
    // page such as a 404 body lands in Response->Body under the MaxBody cap.
    if (!t->Decided) {
        long code = 0;
        t->API->easy_getinfo(t->Easy, CURLINFO_RESPONSE_CODE, &code);
        t->Sinking = t->Sink && *t->Sink && code >= 200 && code < 300;
        t->Decided = true;
    }
    if (t->Sinking) {
        if (auto s = (*t->Sink)(std::string_view(data, len)); !s) {
            t->Err = Fail(s.error());
            return 0;
        }
        return len;
    }
    // Example: with MaxBody 1000, 900 bytes stored and a chunk of 200, 1100 > 1000 stops the
    // transfer.
    if (static_cast<int64_t>(t->Response->Body.size() + len) > t->MaxBody) {
        t->Err = Fail(Errorf("response body larger than {} bytes", t->MaxBody));
        return 0;
    }
    t->Response->Body.append(data, len);
    return len;
}

// Never aborts, since it always returns 0. It only records activity, and Drive decides about
// stalls.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->LastDown || ulnow != t->LastUp) {
        t->LastDown = dlnow;
        t->LastUp = ulnow;
        t->LastActivity = Clock::now();
    }
    return 0;
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The easy and multi handles are created once and reused, so connections can stay open between
// requests. mu_ keeps each request from start to end on one thread.
class CurlClient : public HttpClient {
public:
    explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}

    // The Waker is detached first because a cancellation callback may still hold it through its
    // shared pointer and must not wake a freed multi handle.
    ~CurlClient() override {
        {
            MutexLock lock(waker_->Mu);
            waker_->Multi = nullptr;
        }
        if (api_) {
            if (multi_) api_->multi_cleanup(multi_);
            if (easy_) api_->easy_cleanup(easy_);
        }
    }

    // Method, URL and headers are copied so that redirects can change them without touching the
    // caller's request.
    Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) override {
        MutexLock lock(mu_);
        if (auto s = Ensure(); !s) return Fail(s.error());
        std::string method = request.Method;
        std::string url = request.URL;
        HttpHeaders headers = request.Headers;
        const std::string* body = &request.Body;
        const std::string originalHost = URLHost(url);
        // Each hop passes CheckURL again, so a redirect to plain http on a non-loopback host
        // fails. At most 10 redirects are followed: the 11th request's redirect fails at redirects
        // == 10.
        for (int redirects = 0;; ++redirects) {
            if (auto s = CheckURL(url); !s) return Fail(s.error());
            std::string next;
            auto r = Send(ctx, method, url, headers, *body, request.Sink, next);
            if (!r) return r;
            // Without FollowRedirects, a Location header or a redirect status, the response itself
            // is returned, including a 3xx one.
            if (!request.FollowRedirects || !IsRedirect(r->Status) || next.empty()) return r;
            if (redirects == 10) return Fail(Errorf("{} {}: too many redirects", request.Method, request.URL));
            // A 303 always becomes a GET with no body, a 301 or 302 does so only after a POST, and
            // a 307 or 308 keeps method and body.
            if (r->Status == 303 || ((r->Status == 301 || r->Status == 302) && method == "POST")) {
                method = "GET";
                static const std::string kEmpty;
                body = &kEmpty;
            }
            // Only the host is compared, not scheme or port. Once removed, Authorization is not
            // restored even if a later hop returns to the first host.
            if (URLHost(next) != originalHost) headers.Remove("Authorization");
            url = std::move(next);
        }
    }

private:
    // easy_ being set marks success. Without CurlLibraries the process-wide library is shared;
    // otherwise this client loads and owns its own copy.
    Status Ensure() RUVO_REQUIRES(mu_) {
        if (easy_) return Ok();
        if (options_.CurlLibraries.empty()) {
            auto api = DefaultCurl();
            if (!api) return Fail(api.error());
            api_ = *api;
        } else {
            auto api = OpenCurl(options_.CurlLibraries);
            if (!api) return Fail(api.error());
            ownApi_ = std::make_unique<CurlApi>(*api);
            api_ = ownApi_.get();
        }
        multi_ = api_->multi_init();
        easy_ = api_->easy_init();
        if (!multi_ || !easy_) return Fail(Error("libcurl: cannot create a transfer handle"));
        // The Waker gets the handles only once they exist, so Wake never sees a half-made client.
        MutexLock lock(waker_->Mu);
        waker_->API = api_;
        waker_->Multi = multi_;
        return Ok();
    }

    // One request without redirects. `next` receives the redirect target.
    Result<HttpResponse> Send(const Context& ctx, const std::string& method, const std::string& url,
                              const HttpHeaders& headers, const std::string& body, const HttpBodySink& sink,
                              std::string& next) RUVO_REQUIRES(mu_) {
        // Errors are prefixed with this hop's method and URL.
        const auto fail = [&](Error e) { return Fail(Wrapf(std::move(e), "{} {}", method, url)); };
        // A context that has already ended fails before any network work.
        if (auto s = ctx.Err(); !s) return fail(s.error());

        const CurlApi& c = *api_;
        // Reset clears the options of the previous request but keeps live connections in the
        // handle.
        c.easy_reset(easy_);
        HttpResponse response;
        Transfer t;
        t.API = api_;
        t.Easy = easy_;
        t.Response = &response;
        t.Sink = &sink;
        t.MaxBody = options_.MaxBodySize;
        t.LastActivity = Clock::now();

        // libcurl reads the header list during the transfer without copying it, so the guard frees
        // it only when Send returns, on every path.
        struct SlistGuard {
            const CurlApi& C;
            curl_slist* L;
            ~SlistGuard() { C.slist_free_all(L); }
        } headerList{c, HeaderList(headers)};
        // Zeroed so that an empty buffer shows libcurl wrote no detail.
        char errbuf[CURL_ERROR_SIZE] = {0};
        if (auto s = SetUp(t, url, headerList.L, errbuf, method, body); !s) return fail(s.error());

        if (auto rc = c.multi_add_handle(multi_, easy_); rc != CURLM_OK) return fail(Error(c.multi_strerror(rc)));
        const Status stopped = Drive(ctx, t);
        // Finish runs even when Drive stopped early, so the easy handle always leaves the multi
        // handle before the next request reuses it.
        const CURLcode result = Finish(response, url, next);

        // Drive's reason comes first, then a callback's, then libcurl's code, so a body over the
        // limit reports its size message.
        if (!stopped) return fail(stopped.error());
        if (!t.Err) return fail(t.Err.error());
        if (result != CURLE_OK) {
            std::string msg = c.easy_strerror(result);
            if (errbuf[0] != '\0') msg += fmt::format(": {}", TrimSpace(errbuf));
            return fail(Error(std::move(msg)));
        }
        return response;
    }

    // The request's header lines, without an "Expect: 100-continue" round
    // trip before a POST body.
    curl_slist* HeaderList(const HttpHeaders& headers) const RUVO_REQUIRES(mu_) {
        const CurlApi& c = *api_;
        struct curl_slist* list = nullptr;
        for (const auto& [k, v] : headers.Fields()) {
            // An empty value is written as "Name;", the libcurl form for sending a header with no
            // value.
            const std::string line = v.empty() ? k + ";" : k + ": " + v;
            list = c.slist_append(list, line.c_str());
        }
        return c.slist_append(list, "Expect:");
    }

    // Sets the easy handle up for one request that `t` receives. Fails only
    // for a method other than GET and POST.
    Status SetUp(Transfer& t, const std::string& url, curl_slist* headers, char* errbuf, const std::string& method,
                 const std::string& body) RUVO_REQUIRES(mu_) {
        const CurlApi& c = *api_;
        CURL* e = easy_;
        // The stall timeout also limits the connection phase.
        const long stallMs = static_cast<long>(options_.StallTimeout.count());
        c.easy_setopt(e, CURLOPT_URL, url.c_str());
        c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps libcurl from using signals, which a program with several threads cannot share.
        c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        c.easy_setopt(e, CURLOPT_USERAGENT, options_.UserAgent.c_str());
        c.easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        // An empty string offers every encoding libcurl supports and decodes the answer
        // automatically.
        c.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        c.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        c.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are left to Do, so each hop passes CheckURL and the Authorization rule.
        // libcurl still reports the target through CURLINFO_REDIRECT_URL.
        c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, stallMs);
        c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
        c.easy_setopt(e, CURLOPT_HEADERDATA, &t);
        c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
        c.easy_setopt(e, CURLOPT_WRITEDATA, &t);
        // Without this, libcurl never calls the progress function.
        c.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        c.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        c.easy_setopt(e, CURLOPT_XFERINFODATA, &t);
        if (method == "GET") {
            c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (method == "POST") {
            c.easy_setopt(e, CURLOPT_POST, 1L);
            // The size is set explicitly so that a body containing NUL bytes is sent whole.
            // POSTFIELDS is not copied, so `body` must outlive the transfer; Do passes either the
            // request's string or a static empty one.
            c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            c.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        } else {
            return Fail(Errorf("unsupported method {}", Quote(method)));
        }
        return Ok();
    }

    // Runs the transfer until it ends, `ctx` ends, or no data came for the
    // stall timeout.
    Status Drive(const Context& ctx, const Transfer& t) RUVO_REQUIRES(mu_) {
        const CurlApi& c = *api_;
        // The copied shared pointer keeps the Waker alive for the callback even if the client is
        // destroyed first.
        auto waker = waker_;
        const uint64_t cb = ctx.OnCancel([waker] { waker->Wake(); });
        Status stopped;
        for (;;) {
            int running = 0;
            if (auto rc = c.multi_perform(multi_, &running); rc != CURLM_OK) {
                stopped = Fail(Error(c.multi_strerror(rc)));
                break;
            }
            if (running == 0) break;
            if (auto s = ctx.Err(); !s) {
                stopped = Fail(s.error());
                break;
            }
            const auto now = Clock::now();
            const auto idle = now - t.LastActivity;
            if (idle >= options_.StallTimeout) {
                stopped = Fail(Errorf("no data received for {}", FormatDuration(options_.StallTimeout)));
                break;
            }
            // The wait is at most one second, so the context and the stall are checked again at
            // least that often even without a wakeup.
            auto wait = std::min<Clock::duration>(std::chrono::seconds(1), options_.StallTimeout - idle);
            if (auto left = ctx.Remaining()) wait = std::min(wait, *left);
            // The added millisecond keeps a sub-millisecond wait from truncating to 0. Example:
            // 500 µs left gives 0 + 1 = 1 ms.
            const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1;
            c.multi_poll(multi_, nullptr, 0, ms, nullptr);
        }
        ctx.RemoveCallback(cb);
        return stopped;
    }

    // Takes the easy handle out of the multi handle after the transfer:
    // fills in the response's status and URL, sets `next` to a redirect
    // target, and returns the transfer's result.
    CURLcode Finish(HttpResponse& response, const std::string& url, std::string& next) RUVO_REQUIRES(mu_) {
        const CurlApi& c = *api_;
        CURL* e = easy_;
        CURLcode result = CURLE_OK;
        int queued = 0;
        // Drains every queued message; only the DONE message for this easy handle sets result. A
        // transfer stopped by Drive has no such message and keeps CURLE_OK, so Send relies on
        // Drive's status.
        while (CURLMsg* m = c.multi_info_read(multi_, &queued)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == e) result = m->data.result;
        }
        long code = 0;
        c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        char* effective = nullptr;
        c.easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
        char* redirect = nullptr;
        c.easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect);
        // Strings from getinfo belong to the easy handle, so they are copied before the next
        // reset.
        if (redirect) next = redirect;
        c.multi_remove_handle(multi_, e);
        response.Status = static_cast<int>(code);
        response.URL = effective ? effective : url;
        return result;
    }

    const HttpClientOptions options_;
    Mutex mu_;  // one request at a time
    // Points either to the process-wide library from DefaultCurl or to ownApi_.
    const CurlApi* api_ RUVO_GUARDED_BY(mu_) = nullptr;
    std::unique_ptr<CurlApi> ownApi_ RUVO_GUARDED_BY(mu_);
    CURLM* multi_ RUVO_GUARDED_BY(mu_) = nullptr;  // owns the connection cache kept between requests
    CURL* easy_ RUVO_GUARDED_BY(mu_) = nullptr;
    // Shared so that callbacks registered with a Context can outlive the client.
    std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
};

}  // namespace

// Nothing is loaded here; a missing libcurl shows up at the first Do.
std::unique_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
    return std::make_unique<CurlClient>(std::move(options));
}

// Checks only the default library names, not any CurlLibraries a client was given, and the result
// is cached for the process.
Status HttpAvailable() {
    auto api = DefaultCurl();
    if (!api) return Fail(api.error());
    return Ok();
}

}  // namespace ruvo::util
