/*
 * Runs the daemon's side of the Unix socket. Start blocks in an accept loop that waits on the
 * listening socket and an eventfd, checks each peer's uid, turns connections away above the limit,
 * and hands each accepted one to its own thread. That thread does the handshake, then decodes
 * requests, sends each to the handler registered for its command, and encodes the answer. mu_
 * guards the handlers, the connection and thread maps and the started/stopping flags, which Start,
 * Stop and the connection threads all touch. Stop may come from another thread at any time; a Stop
 * before Start makes Start return Ok without listening.
 */
#include "ipc/server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "ipc/codec.hpp"
#include "ipc/socket.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"

namespace ruvo::ipc {

namespace {

// accept() failures that pass once resources are freed: they must not end
// the server.
bool isResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

}  // namespace

// Shared by conns_ and the serving thread, so the descriptor closes only when both have let go.
struct Server::Connection {
    explicit Connection(int fd) : Conn(fd) {}
    ipc::Conn Conn;
};

// An eventfd failure leaves wakeFd_ at -1 and is reported by Start, not here. Without AllowedUID
// only the daemon's own effective uid may connect.
Server::Server(std::string socket_path, ServerOptions options)
    : socketPath_(std::move(socket_path)),
      logger_(options.Logger ? *options.Logger : logging::Logger::Discard()),
      allowedUid_(options.AllowedUID ? *options.AllowedUID : ::geteuid()),
      stopGrace_(options.StopGrace),
      maxConnections_(options.MaxConnections),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Stop returns at once when it already ran, so an earlier explicit Stop is harmless; the eventfd
// is closed only after Stop has joined every thread that could write to it.
Server::~Server() {
    (void)Stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::shared_ptr<Server> NewServer(std::string socket_path, ServerOptions options) {
    return std::make_shared<Server>(std::move(socket_path), std::move(options));
}

void Server::RegisterHandler(std::string command, std::shared_ptr<Handler> handler) {
    util::MutexLock lock(mu_);
    handlers_[std::move(command)] = std::move(handler);
}

// A second Start fails. If Stop ran between the first locked block and the second, ctx_ was not
// yet set for Stop to cancel, so the stopping_ check below has to undo the listener itself.
Status Server::Start(const util::Context& parent) {
    {
        util::MutexLock lock(mu_);
        if (started_) return Fail("server already started");
        if (stopping_) return Ok();
        started_ = true;
    }
    if (wakeFd_ < 0) return Fail(Errorf("listen: eventfd: {}", std::strerror(errno)));
    if (auto s = util::MakeDirs(util::DirName(socketPath_), 0700); !s) {
        return Fail(Wrap("create socket directory", s.error()));
    }
    ::unlink(socketPath_.c_str());  // a leftover socket of an earlier run
    auto fd = ListenUnix(socketPath_);
    if (!fd) return Fail(Wrap("listen", fd.error()));

    util::Context ctx = parent.WithCancel();
    const int wake = wakeFd_;
    // A cancelled parent context must also wake the poll in AcceptLoop. The eventfd is never read,
    // so once written it stays readable and every later poll returns at once.
    const uint64_t cb = ctx.OnCancel([wake] {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });
    {
        util::MutexLock lock(mu_);
        if (stopping_) {
            ::close(*fd);
            ::unlink(socketPath_.c_str());
            ctx.RemoveCallback(cb);
            return Ok();
        }
        ctx_ = ctx;
        listenFd_ = *fd;
        accepting_ = true;
    }
    logger_.Info("server started", {{"socket", socketPath_}});

    Status result = AcceptLoop(ctx, *fd);

    // Clearing accepting_ and notifying lets a Stop that waits for the accept loop continue with
    // the connections.
    ctx.RemoveCallback(cb);
    {
        util::MutexLock lock(mu_);
        ::close(listenFd_);
        listenFd_ = -1;
        accepting_ = false;
    }
    acceptDone_.NotifyAll();
    return result;
}

// Returns the number of calls swallowed since the last one let through, or nothing inside the
// interval. Example: four calls within kAcceptLogInterval give 0, then nothing three times; the
// first call after the interval gives 3 and resets the count.
std::optional<int64_t> Server::LogThrottle::Allow() {
    const auto now = util::Clock::now();
    if (Last && now - *Last < kAcceptLogInterval) {
        ++Suppressed;
        return std::nullopt;
    }
    Last = now;
    return std::exchange(Suppressed, 0);
}

Status Server::AcceptLoop(const util::Context& ctx, int listen_fd) {
    while (true) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        // Checked before any error, so a stop that arrives with a poll error still ends the loop
        // with Ok.
        if (ctx.Done() || (r > 0 && fds[1].revents != 0)) return Ok();
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOMEM) {
                BackOff();
                continue;
            }
            const Error err(std::strerror(errno));
            logger_.Error("accept connection", {{"error", err}});
            return Fail(Wrap("accept", err));
        }
        // Woken with no event on the listener; poll again.
        if (fds[0].revents == 0) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
            // A failure during shutdown is not reported as an error.
            if (ctx.Done()) return Ok();
            if (isResourceShortage(err)) {
                // The connection stays queued; try again once something has
                // been freed, instead of ending the server.
                if (auto held = acceptFailures_.Allow()) {
                    logger_.Warn(
                        "accept connection",
                        {{"error", Error(std::strerror(err))}, {"retry_in", kAcceptBackoff}, {"suppressed", *held}});
                }
                BackOff();
                continue;
            }
            const Error e(std::strerror(err));
            logger_.Error("accept connection", {{"error", e}});
            return Fail(Wrap("accept", e));
        }
        Accepted(ctx, fd);
        JoinFinished();
    }
}

// Waits kAcceptBackoff, rounded up to whole milliseconds. A write to the eventfd cuts the wait
// short, so Stop never waits out the delay; the next poll then sees the wake.
void Server::BackOff() {
    pollfd wake{wakeFd_, POLLIN, 0};
    (void)::poll(&wake, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kAcceptBackoff).count()));
}

// A failed getsockopt is handled like a foreign uid. conns_ grows only here, on the accept thread,
// so the count read under the first lock can only have fallen by the time the connection is added.
void Server::Accepted(const util::Context& ctx, int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != allowedUid_) {
        logger_.Warn("rejected connection from another user", {{"uid", static_cast<long long>(cred.uid)}});
        ::close(fd);
        return;
    }
    bool full = false;
    {
        util::MutexLock lock(mu_);
        full = conns_.size() >= maxConnections_;
    }
    if (full) {
        TurnAway(fd);
        return;
    }
    auto conn = std::make_shared<Connection>(fd);
    util::MutexLock lock(mu_);
    if (stopping_) return;  // conn closes its descriptor
    const uint64_t id = nextConn_++;
    conns_.emplace(id, conn);
    // On exit the thread removes itself and wakes Stop's grace wait. It cannot join itself, so its
    // jthread moves to finished_ for JoinFinished. If Stop has already taken it out of threads_,
    // the find fails and Stop joins it instead.
    threads_.emplace(id, std::jthread([this, ctx, conn, id] {
                         ServeConnection(ctx, conn);
                         util::MutexLock lock(mu_);
                         conns_.erase(id);
                         connDone_.NotifyAll();
                         if (auto it = threads_.find(id); it != threads_.end()) {
                             finished_.push_back(std::move(it->second));
                             threads_.erase(it);
                         }
                         // conn's descriptor is released when the last reference goes, after
                         // it left conns_, so Stop never shuts down a reused descriptor.
                     }));
}

void Server::TurnAway(int fd) {
    if (auto held = turnedAway_.Allow()) {
        logger_.Warn("rejected connection: too many connections",
                     {{"limit", static_cast<long long>(maxConnections_)}, {"suppressed", *held}});
    }
    // The answer takes the handshake reply's place. It is written without
    // waiting (a new socket has room for it); what the client has sent
    // already is read away so that closing does not reset the connection
    // before the client has read the answer.
    const Message refusal =
        NewErrorResponse("", kCodeTooManyConnections,
                         fmt::format("too many connections (the limit is {}), try again later", maxConnections_));
    if (auto line = MarshalMessage(refusal)) {
        line->push_back('\n');
        (void)!::send(fd, line->data(), line->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // At most 16 non-blocking reads of 4 KiB; the loop ends early at end of stream, an error or
    // nothing left to read.
    for (int i = 0; i < 16 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

// Joins outside the lock: these threads have already done their last locked step, so the join
// waits only for their return.
void Server::JoinFinished() {
    std::vector<std::jthread> done;
    {
        util::MutexLock lock(mu_);
        done.swap(finished_);
    }
    for (auto& t : done) t.join();
}

// Anything other than a handshake first ends the connection without an answer. An incompatible
// client still receives Compatible=false before the connection closes. ctx is checked only between
// requests, so a request being handled is answered first.
void Server::ServeConnection(const util::Context& ctx, const std::shared_ptr<Connection>& c) {
    Decoder dec(c->Conn);
    Encoder enc(c->Conn);

    Message hello;
    if (!dec.Decode(hello)) return;
    if (hello.Type != kTypeHandshake) {
        logger_.Debug("expected handshake, got", {{"type", hello.Type}});
        return;
    }
    const bool compatible = hello.Version == ProtocolVersion;
    if (!enc.Encode(NewHandshakeResponse(compatible))) return;
    if (!compatible) {
        logger_.Info("incompatible client version", {{"client_version", hello.Version}});
        return;
    }

    while (!ctx.Done()) {
        Message request;
        if (auto s = dec.Decode(request); !s) {
            // A client that closes cleanly ends the connection quietly. Any other decode failure
            // gets one INVALID_MESSAGE answer with an empty id, and the connection then ends.
            if (s.error().Is(ErrEndOfStream)) return;
            logger_.Debug("decode message", {{"error", s.error()}});
            (void)enc.Encode(NewErrorResponse("", kCodeInvalidMessage, s.error().message()));
            return;
        }
        const Message response = Dispatch(ctx, request);
        if (auto s = enc.Encode(response); !s) {
            logger_.Debug("encode response", {{"error", s.error()}});
            return;
        }
    }
}

// Each error answer repeats the request's ID. The handler pointer is copied under the lock, so a
// RegisterHandler that replaces it during Handle does not destroy it mid-call. Exceptions become
// INTERNAL_ERROR answers instead of ending the thread.
Message Server::Dispatch(const util::Context& ctx, const Message& request) {
    if (request.Type != kTypeRequest) {
        return NewErrorResponse(request.ID, kCodeInvalidMessage, "expected request message");
    }
    if (request.Command.empty()) return NewErrorResponse(request.ID, kCodeInvalidMessage, "missing command");
    std::shared_ptr<Handler> handler;
    {
        util::MutexLock lock(mu_);
        if (auto it = handlers_.find(request.Command); it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
        return NewErrorResponse(request.ID, kCodeUnknownCommand, "unknown command: " + request.Command);
    }
    Result<Message> response = Fail("handler failed");
    try {
        response = handler->Handle(ctx, request);
    } catch (const std::exception& e) {
        response = Fail(Errorf("handler failed: {}", e.what()));
    } catch (...) {
        response = Fail("handler failed");
    }
    if (!response) {
        logger_.Error("handler error", {{"command", request.Command}, {"error", response.error()}});
        return NewErrorResponse(request.ID, kCodeInternalError, response.error().message());
    }
    return std::move(*response);
}

// Runs only once. It cancels the context and writes the eventfd (which also covers a Start that
// has not yet stored ctx_), then waits for the accept loop to end so that no connection is added
// while the rest are closed.
Status Server::Stop() {
    std::optional<util::Context> ctx;
    bool was_started = false;
    {
        util::MutexLock lock(mu_);
        if (stopped_) return Ok();
        stopped_ = true;
        stopping_ = true;
        ctx = ctx_;
        was_started = started_;
    }
    if (ctx) ctx->Cancel();
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    std::vector<std::jthread> threads;
    {
        util::MutexLock lock(mu_);
        while (accepting_) acceptDone_.Wait(mu_);
        // Idle connections end at once; one whose handler runs writes its
        // answer first. Whatever is left after the grace period is cut.
        for (auto& [id, c] : conns_) c->Conn.ShutdownRead();
        const auto graceEnd = util::Clock::now() + stopGrace_;
        // Ends when every connection has finished or the wait reports the grace deadline passed.
        while (!conns_.empty() && connDone_.WaitUntil(mu_, graceEnd)) {
        }
        for (auto& [id, c] : conns_) c->Conn.Shutdown();
        // Joined after mu_ is released, because each ending thread locks mu_ to remove itself;
        // joining under the lock would deadlock.
        for (auto& [id, t] : threads_) threads.push_back(std::move(t));
        threads_.clear();
        for (auto& t : finished_) threads.push_back(std::move(t));
        finished_.clear();
    }
    for (auto& t : threads) t.join();
    // A server that never started does not unlink its socket path.
    if (was_started) {
        ::unlink(socketPath_.c_str());
        logger_.Info("server stopped");
    }
    return Ok();
}

}  // namespace ruvo::ipc
