/*
 * Runs a Server on a Unix socket inside a temporary directory and drives it two ways: through the
 * real Client, and through RawClient, which writes raw bytes and decodes replies under a deadline.
 * ServerTest::StartServer registers echo and fail handlers, runs Start on another thread and waits
 * until the socket accepts connections. TearDown stops the server before removing the directory,
 * and StopServer keeps Start's result for checks. The tests cover socket permissions, handshake
 * rules, error codes, connection isolation, shutdown, the peer-user check and the connection
 * limit. ScriptedDaemon plays the daemon side to check how the Client validates what it receives.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ipc/client.hpp"
#include "ipc/codec.hpp"
#include "ipc/server.hpp"
#include "ipc/socket.hpp"

namespace ruvo::ipc {
namespace {

using namespace std::chrono_literals;

// mkdtemp replaces the XXXXXX in place, so each test gets its own directory and socket path.
std::string MakeTempDir() {
    char tmpl[] = "/tmp/ruvo-ipc-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    return d;
}

// Returns -1 after recording the failure when the connection cannot be made.
int RawConnect(const std::string& path) {
    int errnum = 0;
    auto fd = ConnectUnix(path, util::Context::Background(), std::nullopt, errnum);
    EXPECT_TRUE(fd.has_value()) << (fd ? "" : fd.error().message());
    return fd ? *fd : -1;
}

// A hand-driven connection: sends raw bytes, reads messages with a deadline.
class RawClient {
public:
    // conn_ is declared before dec_, so it is built first and the decoder reads from an open
    // connection. The 10-second deadline keeps a server that never answers from hanging the test.
    explicit RawClient(const std::string& path) : conn_(RawConnect(path)), dec_(conn_) {
        conn_.SetDeadline(util::Clock::now() + 10s);
    }
    void Send(std::string_view data) { ASSERT_TRUE(conn_.Write(data).has_value()); }
    Result<Message> Next() {
        Message m;
        if (auto s = dec_.Decode(m); !s) return Fail(s.error());
        return m;
    }
    // True when the daemon closed the connection with nothing more to read.
    bool ClosedByPeer() {
        auto m = Next();
        return !m && m.error().Is(ErrEndOfStream);
    }
    void Handshake() {
        Send("{\"type\":\"handshake\",\"version\":\"1\"}\n");
        auto r = Next();
        ASSERT_TRUE(r.has_value());
        // The reply must carry compatible:true; an absent member compares unequal to
        // optional(true).
        ASSERT_EQ(r->Compatible, std::optional<bool>(true));
    }
    Conn& conn() { return conn_; }

private:
    Conn conn_;
    Decoder dec_;
};

// Waits until something accepts connections at `path`.
bool WaitListening(const std::string& path) {
    // Up to 1000 tries 2 ms apart, so about two seconds plus connect time. Each probe connection
    // is closed at once, though the server may still count it for a moment.
    for (int i = 0; i < 1000; ++i) {
        int errnum = 0;
        if (auto fd = ConnectUnix(path, util::Context::Background(), std::nullopt, errnum)) {
            ::close(*fd);
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Runs an action when the scope ends, also after a failed assertion.
struct OnExit {
    std::function<void()> Fn;
    // Running the action in the destructor means it also runs when an ASSERT returns early from
    // the test body.
    ~OnExit() { Fn(); }
};

// When the message is not an error response, records a failure and returns an empty payload so the
// test can continue.
ErrorPayload ErrorOf(const Message& m) {
    EXPECT_EQ(m.Type, "response");
    EXPECT_EQ(m.Command, "error");
    auto p = ErrorPayload::FromJSON(m.Payload);
    EXPECT_TRUE(p.has_value());
    return p ? *p : ErrorPayload{};
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        // The socket sits two directory levels below dir_, and neither level exists yet, so Start
        // must create them.
        sock_ = dir_ + "/run/sub/ruvo.sock";
        sink_ = std::make_shared<logging::StringSink>();
    }
    void TearDown() override {
        StopServer();
        std::filesystem::remove_all(dir_);
    }

    void StartServer(ServerOptions opts = {}) {
        // Logs go to sink_ at Debug level so tests can search for the server's log lines.
        opts.Logger = logging::Logger(sink_, logging::Level::Debug);
        server_ = NewServer(sock_, opts);
        // echo returns the request's payload under the same command and ID.
        server_->RegisterHandler("echo", std::make_shared<HandlerFunc>([](const util::Context&, const Message& m) {
                                     return Result<Message>(NewResponse(m.Command, m.ID, m.Payload));
                                 }));
        server_->RegisterHandler(
            "fail", std::make_shared<HandlerFunc>([](const util::Context&, const Message&) {
                // fail returns a wrapped error, which the server reports as INTERNAL_ERROR with
                // the whole wrapped text.
                return Result<Message>(Fail(Wrap("refresh project", Error("project \"x\" not found"))));
            }));
        // Start blocks until the server stops, so it runs on its own thread and its result waits
        // in started_.
        started_ = std::async(std::launch::async, [this] { return server_->Start(util::Context::Background()); });
        ASSERT_TRUE(WaitListening(sock_));
    }
    void StopServer() {
        // Does nothing once server_ is reset, so a test and TearDown can both call it.
        if (!server_) return;
        EXPECT_TRUE(server_->Stop().has_value());
        // Start must return within 5 seconds of Stop.
        ASSERT_EQ(started_.wait_for(5s), std::future_status::ready);
        startResult_ = started_.get();
        server_.reset();
    }
    Result<Message> Exec(std::string_view cmd, std::string_view payload = "") {
        // Each call opens a fresh Client, and so a fresh connection.
        Client c(sock_);
        return c.Execute(util::Context::Background(), cmd, payload);
    }

    std::string dir_, sock_;
    std::shared_ptr<logging::StringSink> sink_;
    std::shared_ptr<Server> server_;
    std::future<Status> started_;
    Status startResult_;
};

TEST_F(ServerTest, StartCreatesOwnerOnlyDirectoryAndSocketAndStopRemovesIt) {
    StartServer();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/run/sub").c_str(), &st), 0);
    // The mask 07777 keeps the permission bits plus the setuid, setgid and sticky bits: the
    // directory must be exactly 0700 and the socket 0600.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    RawClient idle(sock_);
    // Having this connection served proves that the accept loop is running before the log is
    // checked.
    idle.Handshake();  // served, so the accept loop has started
    EXPECT_NE(sink_->Contents().find("msg=\"server started\" socket=" + sock_), std::string::npos);
    StopServer();
    EXPECT_TRUE(startResult_.has_value());
    EXPECT_FALSE(std::filesystem::exists(sock_));
    // After Stop, the idle connection reads a clean end of stream.
    EXPECT_TRUE(idle.ClosedByPeer());
    EXPECT_NE(sink_->Contents().find("msg=\"server stopped\""), std::string::npos);
}

TEST_F(ServerTest, LeftoverSocketFileIsReplaced) {
    std::filesystem::create_directories(dir_ + "/run/sub");
    {
        // A socket file left by a dead daemon: bound, never listening.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock_.c_str());
        // bind alone creates the socket file; with no listen, connects to it are refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // Nothing listens: the client reports a daemon that is not running.
    auto refused = Exec("echo");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(IsDaemonNotRunning(refused.error()));
    EXPECT_EQ(refused.error().message(), "connect to daemon: daemon is not running");

    // Start replaces the stale file, and the echo through it then works.
    StartServer();
    auto r = Exec("echo", R"({"name":"x"})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Payload, R"({"name":"x"})");
}

TEST_F(ServerTest, StartFailures) {
    // The socket directory cannot be created: a file is in the way.
    std::filesystem::create_directories(dir_ + "/run");
    { std::ofstream(dir_ + "/run/sub") << "x"; }
    Server s(sock_);
    auto r = s.Start(util::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("create socket directory: ")) << r.error().message();

    // A path too long for a Unix socket cannot be listened on.
    Server long_path(dir_ + "/" + std::string(120, 'a'));
    r = long_path.Start(util::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("listen: ")) << r.error().message();
}

TEST_F(ServerTest, ClientWithoutDaemonAndWithEndedContext) {
    auto missing = Exec("echo");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(IsDaemonNotRunning(missing.error()));

    StartServer();
    auto ctx = util::Context::Background().WithCancel();
    // The context is cancelled before Execute, so the call ends with the cancel sentinel.
    ctx.Cancel();
    auto r = Client(sock_).Execute(ctx, "echo", "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_TRUE(r.error().Is(ErrCancelled));
}

TEST_F(ServerTest, HandshakeRules) {
    StartServer();
    {
        RawClient c(sock_);
        // Version 2 gets compatible:false, and then the connection is closed.
        c.Send("{\"type\":\"handshake\",\"version\":\"2\"}\n");
        auto r = c.Next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, NewHandshakeResponse(false));
        EXPECT_TRUE(c.ClosedByPeer());
    }
    {
        RawClient c(sock_);
        // A request sent in place of the handshake closes the connection with no reply and is
        // logged.
        c.Send("{\"type\":\"request\",\"command\":\"echo\",\"id\":\"1\"}\n");
        EXPECT_TRUE(c.ClosedByPeer());
    }
    {
        RawClient c(sock_);
        // An undecodable first line also closes the connection with no reply.
        c.Send("garbage\n");
        EXPECT_TRUE(c.ClosedByPeer());
    }
    auto logs = sink_->Contents();
    EXPECT_NE(logs.find("msg=\"incompatible client version\" client_version=2"), std::string::npos);
    EXPECT_NE(logs.find("msg=\"expected handshake, got\" type=request"), std::string::npos);
}

TEST_F(ServerTest, ErrorCodeTable) {
    StartServer();
    struct Case {
        std::string Line;
        std::string Code, Message, ID;
        bool StaysOpen;
    };
    // After the handshake, only an undecodable line closes the connection, after an
    // INVALID_MESSAGE reply with no ID. Lines that parse but are wrong keep it open, and their
    // reply carries the request's ID.
    const Case cases[] = {
        {"this is not json", "INVALID_MESSAGE", "", "", false},
        {R"({"type":"response","command":"echo","id":"5"})", "INVALID_MESSAGE", "expected request message", "5", true},
        {R"({"type":"request","id":"6"})", "INVALID_MESSAGE", "missing command", "6", true},
        {R"({"type":"request","command":"nope","id":"7"})", "UNKNOWN_COMMAND", "unknown command: nope", "7", true},
        {R"({"type":"request","command":"fail","id":"8"})", "INTERNAL_ERROR",
         "refresh project: project \"x\" not found", "8", true},
    };
    for (const auto& c : cases) {
        RawClient rc(sock_);
        rc.Handshake();
        rc.Send(c.Line + "\n");
        auto r = rc.Next();
        ASSERT_TRUE(r.has_value()) << c.Line;
        EXPECT_EQ(r->ID, c.ID) << c.Line;
        auto p = ErrorOf(*r);
        EXPECT_EQ(p.Code, c.Code) << c.Line;
        if (c.Message.empty()) {
            EXPECT_TRUE(p.Message.starts_with("unmarshal message: ")) << p.Message;
        } else {
            EXPECT_EQ(p.Message, c.Message);
        }
        // Open connections are proven by a follow-up echo on the same connection.
        if (c.StaysOpen) {
            rc.Send(R"({"type":"request","command":"echo","id":"99"})"
                    "\n");
            auto again = rc.Next();
            ASSERT_TRUE(again.has_value()) << c.Line;
            EXPECT_EQ(again->ID, "99");
        } else {
            EXPECT_TRUE(rc.ClosedByPeer()) << c.Line;
        }
    }
    // Handler failures are logged at ERROR level with the command name.
    EXPECT_NE(sink_->Contents().find("level=ERROR msg=\"handler error\" command=fail"), std::string::npos);

    // Through the real client, error responses come back as ResponseError.
    auto unknown = Exec("nope");
    ASSERT_FALSE(unknown.has_value());
    // The Client turns an error response into a ResponseError whose message reads "CODE: message".
    EXPECT_EQ(unknown.error().message(), "UNKNOWN_COMMAND: unknown command: nope");
    auto re = AsResponseError(unknown.error());
    ASSERT_TRUE(re.has_value());
    EXPECT_EQ(re->Code, "UNKNOWN_COMMAND");
    auto failed = Exec("fail");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "INTERNAL_ERROR: refresh project: project \"x\" not found");
}

TEST_F(ServerTest, ConversationOnOneConnection) {
    StartServer();
    // "late" is registered after Start and then again, so handlers can be added while serving and
    // the later registration replaces the earlier one, as the late-2 reply shows.
    server_->RegisterHandler("late", std::make_shared<HandlerFunc>([](const util::Context&, const Message& m) {
                                 return Result<Message>(NewResponse("late-1", m.ID, ""));
                             }));
    server_->RegisterHandler("late", std::make_shared<HandlerFunc>([](const util::Context&, const Message& m) {
                                 return Result<Message>(NewResponse("late-2", m.ID, ""));
                             }));
    RawClient c(sock_);
    c.Handshake();
    // Two requests, the second split across many writes.
    c.Send(R"({"type":"request","command":"echo","id":"a1"})"
           "\n");
    const std::string second = R"({"type":"request","command":"late","id":"a2"})"
                               "\r\n";
    // The second request goes out one byte at a time with short pauses, so the server receives it
    // over many reads, and it ends in CRLF.
    for (char ch : second) {
        c.Send(std::string(1, ch));
        std::this_thread::sleep_for(100us);
    }
    auto r1 = c.Next();
    auto r2 = c.Next();
    ASSERT_TRUE(r1.has_value() && r2.has_value());
    EXPECT_EQ(r1->ID, "a1");
    EXPECT_EQ(r2->ID, "a2");
    EXPECT_EQ(r2->Command, "late-2");
}

TEST_F(ServerTest, BadInputNeverAffectsOtherConnections) {
    StartServer();
    // A 70,000-byte line.
    RawClient big(sock_);
    big.Handshake();
    big.Send("{\"type\":\"request\",\"command\":\"" + std::string(70000, 'x') + "\"}\n");
    auto r = big.Next();
    ASSERT_TRUE(r.has_value());
    // The oversized line gets an error reply with an empty ID, since no request could be read from
    // it.
    EXPECT_TRUE(ErrorOf(*r).Message.starts_with("read message: ")) << ErrorOf(*r).Message;
    EXPECT_EQ(r->ID, "");

    // A client that disappears mid-request, and one that stays silent.
    {
        RawClient gone(sock_);
        gone.Handshake();
        // This half-written request is never finished; the connection closes when gone leaves
        // scope.
        gone.Send("{\"type\":\"request\",\"comm");
    }
    // silent connects and never sends anything.
    RawClient silent(sock_);

    // Many clients at once, within the server's connection bound (the
    // connections above stay open meanwhile).
    constexpr int kClients = 100;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto payload = ProjectNamePayload{"p" + std::to_string(i)}.ToJSON();
            auto res = Exec("echo", payload);
            if (res && res->Payload == payload) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kClients);
}

TEST_F(ServerTest, SlowHandlerOnlyBlocksItsOwnConnection) {
    StartServer();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> finished{false};
    // Releases the blocked handler and stops the server even if an assertion ends the test early,
    // because the handler refers to this test's locals.
    OnExit finish{[&] {
        {
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
        StopServer();
    }};
    server_->RegisterHandler("slow", std::make_shared<HandlerFunc>([&](const util::Context&, const Message& m) {
                                 std::unique_lock lock(mu);
                                 cv.wait(lock, [&] { return release; });
                                 finished = true;
                                 return Result<Message>(NewResponse(m.Command, m.ID, ""));
                             }));
    // The 300 ms timeout makes this client give up while the handler is still blocked.
    Client impatient(sock_, 300ms);
    auto slow =
        std::async(std::launch::async, [&] { return impatient.Execute(util::Context::Background(), "slow", ""); });
    // Meanwhile the daemon answers others.
    auto quick = Exec("echo");
    EXPECT_TRUE(quick.has_value());
    auto r = slow.get();
    ASSERT_FALSE(r.has_value());
    // The timeout surfaces as a read error under "receive response" and matches the deadline
    // sentinel.
    EXPECT_EQ(r.error().message(), "receive response: read message: i/o timeout");
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));

    // Stop waits for the handler that is still running.
    auto stopping = std::async(std::launch::async, [&] { return server_->Stop(); });
    // Stop still running after 100 ms shows that it waits for the blocked handler; releasing the
    // handler lets Stop finish.
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(finished.load());
}

// The daemon's stop command answers and the server is stopped right after:
// an answer being produced when Stop begins still reaches its client, while
// idle connections close at once and a handler that outlasts the grace
// period loses its connection.
TEST_F(ServerTest, StopLetsAnAnswerInProgressGoOut) {
    ServerOptions opts;
    // With a 1-second grace, quick's extra 20 ms fits but slow's extra 2 s does not.
    opts.StopGrace = 1s;
    StartServer(opts);
    std::promise<void> entered_quick, entered_slow;
    std::atomic<int> stopping{0};
    auto handler = [&](std::promise<void>& entered, util::Duration extra) {
        return std::make_shared<HandlerFunc>([&entered, &stopping, extra](const util::Context&, const Message& m) {
            entered.set_value();
            while (stopping.load() == 0) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(extra);  // still busy after Stop began
            return Result<Message>(NewResponse(m.Command, m.ID, R"({"success":true})"));
        });
    };
    server_->RegisterHandler("quick", handler(entered_quick, 20ms));
    server_->RegisterHandler("slow", handler(entered_slow, 2s));
    RawClient idle(sock_);
    idle.Handshake();
    auto quick = std::async(std::launch::async, [&] { return Exec("quick"); });
    auto slow = std::async(std::launch::async, [&] { return Exec("slow"); });
    // Both handlers must have been entered before the stop begins.
    entered_quick.get_future().wait();
    entered_slow.get_future().wait();

    stopping = 1;
    // StopServer returns after the grace period, once quick has answered and slow's connection has
    // been dropped.
    StopServer();
    auto q = quick.get();
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_EQ(q->Payload, R"({"success":true})");
    EXPECT_TRUE(idle.ClosedByPeer());
    auto sl = slow.get();
    ASSERT_FALSE(sl.has_value());
    // The slow client sees a clean end of stream in place of a reply.
    EXPECT_EQ(sl.error().message(), "receive response: EOF");
}

TEST_F(ServerTest, CancellingTheContextEndsTheExchange) {
    StartServer();
    std::promise<void> entered;
    std::atomic<bool> release{false};
    // The handler refers to this test's locals: end it before they go.
    OnExit finish{[&] {
        release = true;
        StopServer();
    }};
    server_->RegisterHandler("hang", std::make_shared<HandlerFunc>([&](const util::Context&, const Message& m) {
                                 entered.set_value();
                                 while (!release) std::this_thread::sleep_for(1ms);
                                 return Result<Message>(NewResponse(m.Command, m.ID, ""));
                             }));
    auto ctx = util::Context::Background().WithCancel();
    auto pending = std::async(std::launch::async, [&] { return Client(sock_).Execute(ctx, "hang", ""); });
    entered.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    // The cancel happens while the handler is known to be hanging, so only the client side can end
    // the exchange.
    ctx.Cancel();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    // Execute must return within 1 second of the cancel, even though the server never answers.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("receive response: ")) << r.error().message();
}

TEST_F(ServerTest, ConnectionsFromAnotherUserAreClosedWithoutReply) {
    // The allowed UID is set to one other than the test's own, so every connection is rejected.
    StartServer(ServerOptions{.AllowedUID = ::geteuid() + 1});
    RawClient c(sock_);
    // The daemon may close before the handshake goes out, so the write may fail with EPIPE and the read
    // may see a reset instead of an end: either way nothing comes back.
    const std::string hs = "{\"type\":\"handshake\",\"version\":\"1\"}\n";
    (void)::send(c.conn().fd(), hs.data(), hs.size(), MSG_NOSIGNAL);
    pollfd p{c.conn().fd(), POLLIN, 0};
    // Waits up to 10 seconds for the socket to become readable; a clean end and a reset both make
    // it readable.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[64];
    const ssize_t n = ::recv(c.conn().fd(), buf, sizeof buf, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "read " << n << " bytes, errno " << errno;
    EXPECT_NE(sink_->Contents().find("rejected connection from another user"), std::string::npos);
}

// Past the connection limit a client is turned away with an error in place
// of the handshake reply; the connections already open keep working, and a
// slot that frees up is used again.
TEST_F(ServerTest, ConnectionsPastTheLimitAreTurnedAway) {
    ServerOptions opts;
    opts.MaxConnections = 3;
    StartServer(opts);
    // Fill the slots (the start-up's probe connection may still hold one for
    // a moment: a refused client tries again).
    std::vector<std::unique_ptr<RawClient>> idle;
    // Up to 500 attempts 10 ms apart; a refused attempt is dropped and retried.
    for (int tries = 0; idle.size() < 3 && tries < 500; ++tries) {
        auto c = std::make_unique<RawClient>(sock_);
        const std::string hs = "{\"type\":\"handshake\",\"version\":\"1\"}\n";
        (void)::send(c->conn().fd(), hs.data(), hs.size(), MSG_NOSIGNAL);
        auto reply = c->Next();
        if (reply && reply->Compatible == std::optional<bool>(true)) {
            idle.push_back(std::move(c));
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_EQ(idle.size(), 3u);
    const std::string refusal = "too many connections (the limit is 3), try again later";

    // A fourth connection is over the limit of 3.
    auto r = Exec("echo", "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "TOO_MANY_CONNECTIONS: " + refusal);
    auto re = AsResponseError(r.error());
    ASSERT_TRUE(re.has_value());
    EXPECT_EQ(re->Code, "TOO_MANY_CONNECTIONS");
    {
        // On the wire: an error response, then the end (or a reset: the
        // daemon may close before the handshake arrives).
        RawClient over(sock_);
        const std::string hs = "{\"type\":\"handshake\",\"version\":\"1\"}\n";
        (void)::send(over.conn().fd(), hs.data(), hs.size(), MSG_NOSIGNAL);
        auto m = over.Next();
        ASSERT_TRUE(m.has_value()) << m.error().message();
        EXPECT_EQ(m->ID, "");
        EXPECT_EQ(ErrorOf(*m).Code, "TOO_MANY_CONNECTIONS");
        EXPECT_EQ(ErrorOf(*m).Message, refusal);
        // After the refusal, the connection ends and nothing more can be read.
        EXPECT_FALSE(over.Next().has_value());
    }
    EXPECT_NE(sink_->Contents().find("level=WARN msg=\"rejected connection: too many connections\" limit=3"),
              std::string::npos);

    // The open ones are not disturbed.
    idle[0]->Send(R"({"type":"request","command":"echo","id":"1"})"
                  "\n");
    auto answer = idle[0]->Next();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ID, "1");

    // Closing one frees its slot.
    idle.pop_back();
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
        served = Exec("echo", "{}").has_value();
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
}

// A scripted daemon for the client's checks of what it receives.
class ScriptedDaemon {
public:
    // Accepts a single connection within 5 seconds and reads the handshake. It writes the script's
    // first line, then, if the script gives a second line and a request arrives, calls the script
    // again with that request and writes the second line.
    ScriptedDaemon(std::string path, std::function<std::vector<std::string>(const Message& request)> script)
        : path_(std::move(path)) {
        auto fd = ListenUnix(path_);
        EXPECT_TRUE(fd.has_value());
        listenFd_ = *fd;
        thread_ = std::thread([this, script] {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return;
            Conn conn(::accept(listenFd_, nullptr, nullptr));
            conn.SetDeadline(util::Clock::now() + 5s);
            Decoder dec(conn);
            Message hs, req;
            if (!dec.Decode(hs)) return;
            // The first call gets an empty Message, so its second element is never used here.
            auto lines = script(Message{});
            (void)conn.Write(lines[0]);
            if (lines.size() < 2 || !dec.Decode(req)) return;
            auto reply = script(req)[1];
            (void)conn.Write(reply);
        });
    }
    // Joining first makes each case wait for its exchange to finish before the next case unlinks
    // and rebinds the socket.
    ~ScriptedDaemon() {
        thread_.join();
        ::close(listenFd_);
    }

private:
    std::string path_;
    int listenFd_ = -1;
    std::thread thread_;
};

TEST(ClientChecksTest, ResponsesAreChecked) {
    const std::string dir = MakeTempDir();
    const std::string sock = dir + "/s.sock";
    const std::string ok_hs = "{\"type\":\"handshake\",\"version\":\"1\",\"compatible\":true}\n";
    struct Case {
        std::string Handshake;
        std::function<std::string(const Message&)> Reply;  // null: no request expected
        std::function<void(const Result<Message>&)> Check;
    };
    const std::vector<Case> cases = {
        {"{\"type\":\"handshake\",\"version\":\"1\"}\n", nullptr,
         [](const Result<Message>& r) {
             ASSERT_FALSE(r.has_value());
             EXPECT_TRUE(r.error().Is(ErrHandshakeFailed));
             EXPECT_EQ(r.error().message(), "handshake failed: incompatible protocol version");
         }},
        {"{\"type\":\"response\",\"compatible\":true}\n", nullptr,
         [](const Result<Message>& r) {
             ASSERT_FALSE(r.has_value());
             EXPECT_EQ(r.error().message(), "unexpected handshake response type: response");
         }},
        {ok_hs, [](const Message& q) { return "{\"type\":\"handshake\",\"id\":\"" + q.ID + "\"}\n"; },
         [](const Result<Message>& r) {
             ASSERT_FALSE(r.has_value());
             EXPECT_EQ(r.error().message(), "unexpected response type: handshake");
         }},
        {ok_hs,
         [](const Message& q) {
             return "{\"type\":\"response\",\"command\":\"c\",\"payload\":{\"success\":true},\"id\":\"x" + q.ID +
                    "\"}\n";
         },
         [](const Result<Message>& r) {
             ASSERT_FALSE(r.has_value());
             EXPECT_TRUE(r.error().message().starts_with("response id mismatch: got \"x")) << r.error().message();
         }},
        {ok_hs,
         [](const Message& q) {
             // An error response whose payload is a number, not an object, cannot be decoded.
             return "{\"type\":\"response\",\"command\":\"error\",\"payload\":5,\"id\":\"" + q.ID + "\"}\n";
         },
         [](const Result<Message>& r) {
             ASSERT_FALSE(r.has_value());
             EXPECT_TRUE(r.error().message().starts_with("unmarshal error payload: ")) << r.error().message();
         }},
        {ok_hs, [](const Message& q) { return "{\"type\":\"response\",\"command\":\"c\",\"id\":\"" + q.ID + "\"}\n"; },
         [](const Result<Message>& r) {
             ASSERT_TRUE(r.has_value());
             EXPECT_EQ(r->Command, "c");
         }},
    };
    for (const auto& c : cases) {
        ::unlink(sock.c_str());
        ScriptedDaemon daemon(sock, [&](const Message& req) {
            std::vector<std::string> lines{c.Handshake};
            if (c.Reply) lines.push_back(req.ID.empty() ? "" : c.Reply(req));
            return lines;
        });
        c.Check(Client(sock, 5s).Execute(util::Context::Background(), "c", ""));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruvo::ipc
