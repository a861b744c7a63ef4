// A small HTTP client over libcurl, for GitHub's REST API, the OAuth device
// flow and release downloads.
//
// libcurl is loaded at the first request (the executable does not link it);
// when it is missing, requests fail with an error that names the library.
//
// What every request gets:
//   - TLS verification, always on; https:// for every host, and plain http://
//     only for loopback hosts (127.0.0.1, ::1, localhost), which the tests'
//     sample servers use. Any other URL is refused before anything is sent.
//   - Compressed answers accepted (whatever encodings libcurl supports).
//   - Cancellation: a cancelled Context aborts a transfer in flight at once;
//     the Context's deadline limits the whole request.
//   - A stall limit: a transfer that receives and sends no byte for
//     `StallTimeout` (60 s by default) is aborted, also while connecting.
//   - Redirects are followed only when asked, with the same URL rules, at
//     most 10 times; the Authorization header is dropped when a redirect
//     leaves the original host.
//
// One client reuses one connection (keep-alive) for all its requests.
// Thread safety: Do may be called from several threads; a client sends one
// request at a time and the others wait their turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::util {

// Header fields in order; names compare without regard to letter case.
class HttpHeaders {
public:
    void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field called `name` with one field.
    void Set(std::string_view name, std::string value);
    void Remove(std::string_view name);
    // The first field called `name`, or empty text.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Receives the body of a successful (2xx) answer piece by piece instead of
// HttpResponse::Body; an error aborts the transfer and is returned by Do.
using HttpBodySink = std::function<Status(std::string_view chunk)>;

// A sink that writes every piece to `fd` (a download into a file); fails
// with "write: <reason>".
HttpBodySink FileDescriptorSink(int fd);

struct HttpRequest {
    std::string Method = "GET";  // GET or POST
    std::string URL;
    HttpHeaders Headers;
    std::string Body;   // POST body, sent as is (see EncodeForm)
    HttpBodySink Sink;  // empty: collect the body in HttpResponse::Body
    bool FollowRedirects = false;
};

struct HttpResponse {
    int Status = 0;
    HttpHeaders Headers;  // of the final answer
    std::string Body;     // empty when a sink took a 2xx body
    std::string URL;      // the URL that gave the final answer
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends the request and returns the answer, whatever its status. Fails on
    // a refused URL, a transport error, a stall, a body over the size limit,
    // a sink error, or when `ctx` ends (the error then Is() the context's).
    virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) = 0;
};

struct HttpClientOptions {
    std::string UserAgent = "ruvo";
    // No byte in either direction for this long aborts the transfer.
    std::chrono::milliseconds StallTimeout = std::chrono::seconds(60);
    // Largest body collected in memory (a sink has no limit).
    int64_t MaxBodySize = 64LL * 1024 * 1024;
    // Library names to try instead of the installed libcurl (tests).
    std::vector<std::string> CurlLibraries;
};

// The libcurl client. Construction never fails; the library is loaded at the
// first request.
std::unique_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

// Whether libcurl can be loaded, for diagnostics.
Status HttpAvailable();

// Checks a URL against the rules above: "https://host/..." or, for a loopback
// host, "http://host/...". Fails with a message naming the URL.
Status CheckURL(std::string_view url);

// The host of an absolute URL (without port and brackets), lower-cased;
// empty when there is none.
std::string URLHost(std::string_view url);

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string URLEscape(std::string_view text);

// An application/x-www-form-urlencoded body, keys in ascending order.
std::string EncodeForm(const std::map<std::string, std::string>& fields);

// "200 OK"-style text for a status code ("599" for unknown codes).
std::string StatusText(int status);

}  // namespace ruvo::util
