/*
 * Tests the HTTP client against an in-process httplib server on a loopback port, along with the
 * URL checks and libcurl being loaded only at run time. SetUp starts the server and its listening
 * thread. Note records the client ports and how many handlers run at once, and Hold parks the
 * /hold and /stall handlers. They stay parked until TearDown sets released_ under mu_ and
 * notifies, which must happen before server_.stop() and thread_.join(), or those calls would wait
 * out each held handler. The tests cover headers, connection reuse, forms, decompression, sinks,
 * size limits, cancel, deadline, stall limits, redirects and serialised calls.
 */
#include "util/http.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::util {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A local server with the answers the client must cope with. Handlers that
// hold an answer back wait until the test releases them (or 5 s pass).
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A high keep-alive count stops the server from closing the connection between requests,
        // so the single-port check in the reuse test means something.
        server_.set_keep_alive_max_count(1000);
        server_.set_tcp_nodelay(true);
        server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req);
            std::string out = "method=" + req.method + "\n";
            // The echo body lists every received header as a name=value line, and the tests search
            // it for substrings.
            for (const auto& [k, v] : req.headers) out += k + "=" + v + "\n";
            res.set_content(out, "text/plain");
            res.set_header("X-Seen", "yes");
        });
        server_.Post("/form", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req);
            res.status = 201;
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
        });
        server_.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req);
            // BigBody is 53891 bytes of repetitive JSON (18890 digits, 5000 × 6 other characters,
            // 4999 commas, 2 brackets). That is far above the 1000-byte limits used below, and it
            // is compressible enough to be sent encoded.
            res.set_content(BigBody(), "application/json");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(R"({"message":"Not Found"})", "application/json");
        });
        server_.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(req.get_param_value("to"), 302);
        });
        server_.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
            Hold();
            res.set_content("late", "text/plain");
        });
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // Headers and a first chunk go out, then nothing.
            res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
                // The first call sends one chunk so that headers and data reach the client. The
                // next call blocks in Hold and then returns false, which aborts the response
                // instead of finishing it.
                if (offset == 0) {
                    sink.write("first", 5);
                    return true;
                }
                Hold();
                return false;
            });
        });
        server_.Get("/slowdrip", [this](const httplib::Request&, httplib::Response& res) {
            // A byte every 100 ms for 1.5 s: slow, but never stalled.
            // (Not a compressible type: a compressor would hold the bytes.)
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 // offset counts the bytes already written, so 15
                                                 // one-byte writes 100 ms apart run for about 1.5 s
                                                 // before done().
                                                 if (offset >= 15) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 std::this_thread::sleep_for(100ms);
                                                 sink.write("x", 1);
                                                 return true;
                                             });
        });
        // The free port is chosen before the listening thread starts, so URL() can use port_ as
        // soon as SetUp returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    void TearDown() override {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
        return fmt::format("http://{}:{}{}", host, port_, path);
    }

    static std::string BigBody() {
        std::string s = "[";
        // `i ? "," : ""` puts a comma before every element except the first.
        for (int i = 0; i < 5000; ++i) s += fmt::format("{}{{\"n\":{}}}", i ? "," : "", i);
        return s + "]";
    }

    // Records the client's port and how many handlers run at once.
    void Note(const httplib::Request& req) {
        {
            std::lock_guard lock(mu_);
            ports_.insert(req.remote_port);
            // maxInHandler_ keeps the highest number of handlers that overlapped. The 2 ms sleep
            // widens the window in which two concurrent requests would both be counted.
            maxInHandler_ = std::max(maxInHandler_, ++inHandler_);
        }
        std::this_thread::sleep_for(2ms);
        std::lock_guard lock(mu_);
        --inHandler_;
    }

    void Hold() {
        std::unique_lock lock(mu_);
        // The predicate sends a spurious wake-up back to waiting, and the 5 s bound ends the wait
        // even if the test never releases.
        cv_.wait_for(lock, 5s, [this] { return released_; });
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;  // guarded by mu_
    std::set<int> ports_;    // guarded by mu_: client ports seen
    int inHandler_ = 0;      // guarded by mu_
    int maxInHandler_ = 0;   // guarded by mu_
};

TEST_F(HttpTest, GetSendsHeadersAndReusesOneConnection) {
    // UserAgent is sent as the User-Agent header, which the echo checks below.
    auto client = NewHttpClient({.UserAgent = "ruvo-test"});
    HttpRequest req;
    req.URL = URL("/echo");
    req.Headers.Add("Authorization", "Bearer secret");
    req.Headers.Add("Accept", "application/vnd.github.v3+json");
    for (int i = 0; i < 5; ++i) {
        auto r = client->Do(Context::Background(), req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(r->Headers.Get("x-seen"), "yes") << "header names compare without case";
        EXPECT_THAT(r->Body, HasSubstr("method=GET\n"));
        EXPECT_THAT(r->Body, HasSubstr("Authorization=Bearer secret\n"));
        EXPECT_THAT(r->Body, HasSubstr("Accept=application/vnd.github.v3+json\n"));
        EXPECT_THAT(r->Body, HasSubstr("User-Agent=ruvo-test\n"));
        // The client adds Accept-Encoding on its own; only the header's presence is checked.
        EXPECT_THAT(r->Body, HasSubstr("Accept-Encoding="));
    }
    std::lock_guard lock(mu_);
    // ports_ has a single entry only if all five requests came from the same client socket.
    EXPECT_EQ(ports_.size(), 1u) << "five requests over one kept-alive connection";
}

TEST_F(HttpTest, PostSendsFormBody) {
    auto client = NewHttpClient();
    HttpRequest req;
    req.Method = "POST";
    req.URL = URL("/form");
    req.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    // The expected body shows that EncodeForm sorts pairs by key, escapes & and : as %26 and %3A,
    // and turns a space into +.
    req.Body = EncodeForm({{"scope", "repo read:org"}, {"client_id", "abc&1"}, {"grant_type", "x:y"}});
    auto r = client->Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 201);
    EXPECT_EQ(r->Body, "application/x-www-form-urlencoded|client_id=abc%261&grant_type=x%3Ay&scope=repo+read%3Aorg");
}

TEST_F(HttpTest, CompressedAnswerIsDecoded) {
    auto client = NewHttpClient();
    auto r = client->Do(Context::Background(), {.URL = URL("/big")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->Headers.Get("Content-Encoding").empty()) << "the server compressed the answer";
    EXPECT_EQ(r->Body, BigBody());
}

TEST_F(HttpTest, ErrorStatusIsAnAnswerNotAFailure) {
    auto client = NewHttpClient();
    auto r = client->Do(Context::Background(), {.URL = URL("/missing")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 404);
    EXPECT_EQ(r->Body, R"({"message":"Not Found"})");
}

TEST_F(HttpTest, SinkTakesSuccessfulBodiesOnly) {
    auto client = NewHttpClient({.MaxBodySize = 1000});
    std::string sunk;
    HttpRequest req{.URL = URL("/big"), .Sink = [&](std::string_view chunk) -> Status {
                        sunk.append(chunk);
                        return Ok();
                    }};
    auto r = client->Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message() << " (the size limit does not apply to a sink)";
    // The sink gets the whole body in order, and Body stays empty because nothing is buffered
    // alongside the sink.
    EXPECT_EQ(sunk, BigBody());
    EXPECT_TRUE(r->Body.empty());

    sunk.clear();
    req.URL = URL("/missing");
    r = client->Do(Context::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 404);
    EXPECT_TRUE(sunk.empty()) << "an error page never reaches the sink";
    EXPECT_THAT(r->Body, HasSubstr("Not Found"));

    req.URL = URL("/big");
    // An error returned by the sink aborts the transfer and becomes the call's error, keeping the
    // sink's text.
    req.Sink = [](std::string_view) -> Status { return Fail("disk full"); };
    r = client->Do(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("disk full"));
    // The client stays usable after an aborted transfer.
    EXPECT_TRUE(client->Do(Context::Background(), {.URL = URL("/echo")}));
}

TEST_F(HttpTest, SinkStreamsIntoAFile) {
    testing::TempDir dir;
    const std::string path = dir / "download";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A MaxBodySize of 10 does not stop a sink download. FileDescriptorSink writes each chunk to
    // fd, and the test closes fd itself after the call.
    auto r = NewHttpClient({.MaxBodySize = 10})
                 ->Do(Context::Background(), {.URL = URL("/big"), .Sink = FileDescriptorSink(fd)});
    ::close(fd);
    ASSERT_TRUE(r) << r.error().message();
    auto written = ReadFile(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, BigBody());

    // With fd -1 the first write fails, and the error names the write call together with the
    // system text for a bad descriptor.
    auto closed = NewHttpClient()->Do(Context::Background(), {.URL = URL("/big"), .Sink = FileDescriptorSink(-1)});
    ASSERT_FALSE(closed);
    EXPECT_THAT(closed.error().message(), HasSubstr("write: Bad file descriptor"));
}

TEST_F(HttpTest, BodyOverLimitFails) {
    auto client = NewHttpClient({.MaxBodySize = 1000});
    auto r = client->Do(Context::Background(), {.URL = URL("/big")});
    ASSERT_FALSE(r);
    // Going over the limit fails the whole call instead of returning a cut-off body, and the
    // message names the configured limit.
    EXPECT_THAT(r.error().message(), HasSubstr("response body larger than 1000 bytes"));
}

TEST_F(HttpTest, CancellationAbortsTransferInFlight) {
    auto client = NewHttpClient();
    Context ctx = Context::Background().WithCancel();
    std::jthread canceller([ctx] {
        // The cancel comes 100 ms in, while /hold keeps its answer back for up to 5 s, so only an
        // abort can end the call in under 3 s.
        std::this_thread::sleep_for(100ms);
        ctx.Cancel();
    });
    const auto start = Clock::now();
    auto r = client->Do(ctx, {.URL = URL("/hold")});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCancelled)) << r.error().message();
    EXPECT_LT(took, 3s) << "the held answer (5 s) was not awaited";

    // A context that ended before the call sends nothing.
    auto again = client->Do(ctx, {.URL = URL("/echo")});
    ASSERT_FALSE(again);
    // An already-ended context matches ErrCancelled, the same as an abort in mid-transfer.
    EXPECT_TRUE(again.error().Is(ErrCancelled));
}

TEST_F(HttpTest, DeadlineLimitsTheWholeRequest) {
    auto client = NewHttpClient();
    // The 200 ms deadline expires while /hold is still held, and the error matches
    // ErrDeadlineExceeded, not ErrCancelled.
    auto r = client->Do(Context::Background().WithTimeout(200ms), {.URL = URL("/hold")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
}

TEST_F(HttpTest, StallLimitAbortsSilentTransferButNotSlowOne) {
    // /stall goes silent after its first chunk, so 400 ms without a new byte must abort the
    // transfer.
    auto client = NewHttpClient({.StallTimeout = 400ms});
    const auto start = Clock::now();
    auto r = client->Do(Context::Background(), {.URL = URL("/stall")});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("no data received for 400ms"));
    // The stall fires near 400 ms, well before Hold's 5 s bound, so 4 s leaves ample margin.
    EXPECT_LT(Clock::now() - start, 4s);

    // No answer at all (waiting for the first byte) stalls as well.
    r = client->Do(Context::Background(), {.URL = URL("/hold")});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("no data received"));

    // A byte every 100 ms keeps a transfer alive past the limit.
    auto patient = NewHttpClient({.StallTimeout = 700ms});
    // Bytes arrive every 100 ms, well inside 700 ms, yet the whole transfer takes about 1.5 s.
    // This shows that the limit measures silence, not total time.
    r = patient->Do(Context::Background(), {.URL = URL("/slowdrip")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Body, std::string(15, 'x'));
}

TEST_F(HttpTest, RedirectsFollowedOnRequestAndAuthorizationStaysOnItsHost) {
    auto client = NewHttpClient();
    // to becomes the Location of the 302 response.
    HttpRequest req{.URL = URL("/redirect?to=/echo")};
    req.Headers.Add("Authorization", "Bearer secret");
    auto r = client->Do(Context::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 302) << "not followed unless asked";

    req.FollowRedirects = true;
    r = client->Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    // r->URL reports the URL that finally answered, not the one requested.
    EXPECT_EQ(r->URL, URL("/echo"));
    EXPECT_THAT(r->Body, HasSubstr("Authorization=Bearer secret"));

    // Same server under another name: a different host gets no token.
    req.URL = URL("/redirect?to=" + URLEscape(URL("/echo", "localhost")));
    r = client->Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_THAT(r->Body, ::testing::Not(HasSubstr("Authorization")));

    // A redirect to a refused URL is refused.
    req.URL = URL("/redirect?to=" + URLEscape("http://example.com/x"));
    r = client->Do(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("refusing plain http URL"));
}

TEST_F(HttpTest, OneRequestAtATimePerClient) {
    auto client = NewHttpClient();
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    // Four threads making five requests each should give 20 answers.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                if (auto r = client->Do(Context::Background(), {.URL = URL("/echo")}); r && r->Status == 200) ++ok;
            }
        });
    }
    // Clearing the vector joins every jthread before the counts are read.
    threads.clear();
    EXPECT_EQ(ok.load(), 20);
    std::lock_guard lock(mu_);
    // Overlapping requests would show up as 2 here thanks to the sleep in Note, so 1 means the
    // client serialised calls from all four threads.
    EXPECT_EQ(maxInHandler_, 1) << "never two requests of one client at once";
}

TEST(HttpURL, OnlyHttpsOrLoopbackHttp) {
    struct Case {
        const char* URL;
        bool OK;
        const char* Error;
    };
    // Plain http passes only for loopback hosts, with localhost accepted in any case. Another
    // address in the loopback range and a name that merely starts with localhost are refused, and
    // so are URLs carrying credentials.
    const Case cases[] = {
        {"https://api.github.com/repos/o/r/issues", true, ""},
        {"https://github.example.com:8443/api/v3", true, ""},
        {"http://127.0.0.1:8080/x", true, ""},
        {"http://[::1]:8080/x", true, ""},
        {"http://LOCALHOST/x", true, ""},
        {"http://api.github.com/x", false, "http is allowed only for loopback hosts"},
        {"http://127.0.0.2/x", false, "http is allowed only for loopback hosts"},
        {"http://localhost.example.com/x", false, "http is allowed only for loopback hosts"},
        {"ftp://127.0.0.1/x", false, "unsupported URL scheme"},
        {"file:///etc/passwd", false, "no host"},
        {"api.github.com/x", false, "invalid URL"},
        {"https://user:pw@github.com/", false, "refusing URL with credentials"},
    };
    for (const auto& c : cases) {
        auto s = CheckURL(c.URL);
        EXPECT_EQ(s.has_value(), c.OK) << c.URL;
        // The text is checked only when the call failed as expected; an OK mismatch is already
        // reported above.
        if (!c.OK && !s) {
            EXPECT_THAT(s.error().message(), HasSubstr(c.Error)) << c.URL;
        }
    }
    // Refused before anything is sent.
    auto client = NewHttpClient();
    // The same check refuses this address before any connection is tried, so the test needs no
    // route to it.
    auto r = client->Do(Context::Background(), {.URL = "http://192.0.2.1/"});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("http is allowed only for loopback hosts"));
}

TEST(HttpURL, HostAndEscapes) {
    // URLHost lowercases the host, drops the port, path, query and fragment, and strips the
    // brackets from an IPv6 literal.
    EXPECT_EQ(URLHost("https://API.github.com:443/x?y#z"), "api.github.com");
    EXPECT_EQ(URLHost("http://[::1]:80/"), "::1");
    // Colons and the plus sign are escaped; letters, digits and - pass through unchanged.
    EXPECT_EQ(URLEscape("2024-01-02T03:04:05+02:00"), "2024-01-02T03%3A04%3A05%2B02%3A00");
    EXPECT_EQ(StatusText(304), "304 Not Modified");
    // A status without a known reason phrase yields just the number.
    EXPECT_EQ(StatusText(599), "599");
}

TEST(HttpLibrary, MissingLibcurlGivesClearError) {
    // The listed name is tried when a request needs libcurl; when it cannot be loaded, the error
    // gives an install hint and names the library it tried.
    auto client = NewHttpClient({.CurlLibraries = {"libcurl-not-installed.so.99"}});
    auto r = client->Do(Context::Background(), {.URL = "https://127.0.0.1/"});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("libcurl is not available (install the libcurl4 package)"));
    EXPECT_THAT(r.error().message(), HasSubstr("libcurl-not-installed.so.99"));
}

TEST(HttpLibrary, ExecutableDoesNotLinkLibcurl) {
    const std::string binary = testing::RuvoBinary();
    if (!std::filesystem::exists(binary)) GTEST_SKIP() << "ruvo executable not built";
    // readelf -d prints the dynamic section, whose NEEDED entries are the libraries linked at
    // build time. None may mention curl, so libcurl can only be loaded at run time.
    auto r = testing::RunProcess({"readelf", "-d", binary});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("NEEDED")) << "a dynamic executable";
    EXPECT_THAT(r.Out, ::testing::Not(HasSubstr("curl")));
}

}  // namespace
}  // namespace ruvo::util
