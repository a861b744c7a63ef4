// The daemon's end of the socket: accepts connections, performs the
// handshake and hands each request to the handler registered for its command.
//
// Only peers running as the daemon's own user are served (checked through the
// socket's peer credentials); others are closed without a reply. The socket
// file is owner-only (0600) in an owner-only directory.
//
// Each connection costs a thread and a descriptor, so their number is
// bounded: past the limit a client gets an error response with the code
// "TOO_MANY_CONNECTIONS" in place of the handshake reply and is closed. When
// accepting fails for want of resources (descriptors, memory, buffers) the
// server logs it (at most once per interval), waits a moment and carries on.
//
// Thread safety: every method may be called from any thread. Start() runs the
// accept loop on its caller's thread; each connection has its own thread, so
// handlers run concurrently and must be safe for that. mu_ guards every field
// below it; it is never held while a handler runs or while waiting for I/O.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/message.hpp"
#include "logging/logger.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace ruvo::ipc {

// Answers one request. The returned message is sent as it is; an error
// becomes an "INTERNAL_ERROR" response carrying the error's text.
class Handler {
public:
    virtual ~Handler() = default;
    virtual Result<Message> Handle(const util::Context& ctx, const Message& request) = 0;
};

// Adapts a plain function to Handler.
class HandlerFunc : public Handler {
public:
    using Fn = std::function<Result<Message>(const util::Context&, const Message&)>;
    explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
    Result<Message> Handle(const util::Context& ctx, const Message& request) override { return fn_(ctx, request); }

private:
    Fn fn_;
};

// What the daemon needs of its server.
class IPCServer {
public:
    virtual ~IPCServer() = default;
    virtual void RegisterHandler(std::string command, std::shared_ptr<Handler> handler) = 0;
    // Serves until the server is stopped or `ctx` ends.
    virtual Status Start(const util::Context& ctx) = 0;
    virtual Status Stop() = 0;
};

// How many connections a server serves at once by default.
inline constexpr size_t kMaxConnections = 128;
// How long accepting pauses after a failure for want of resources.
inline constexpr util::Duration kAcceptBackoff = std::chrono::milliseconds(100);
// At most one log record per interval for a repeating accept problem.
inline constexpr util::Duration kAcceptLogInterval = std::chrono::seconds(10);

struct ServerOptions {
    std::optional<logging::Logger> Logger;  // empty: discard
    std::optional<uid_t> AllowedUID;        // empty: the process's effective user
    // How long Stop lets answers in progress go out before it cuts the
    // remaining connections (a peer that never reads could otherwise hold a
    // write, and with it the stop, forever).
    util::Duration StopGrace = std::chrono::seconds(2);
    // Connections served at once; more are turned away.
    size_t MaxConnections = kMaxConnections;
};

class Server : public IPCServer {
public:
    explicit Server(std::string socket_path, ServerOptions options = {});
    ~Server() override;

    // Maps `command` to `handler`, replacing an earlier one. Allowed before
    // and after Start.
    void RegisterHandler(std::string command, std::shared_ptr<Handler> handler) override;

    // Creates the socket directory (0700), replaces a leftover socket file,
    // listens and accepts connections until Stop() or the end of `ctx`.
    // Returns nothing after a normal stop; "create socket directory: ...",
    // "listen: ..." or "accept: ..." otherwise. Start may run once.
    Status Start(const util::Context& ctx) override;

    // Ends the accept loop, closes every connection, waits for every
    // connection thread and removes the socket file. Always succeeds.
    //
    // A request already being handled still gets its answer: connections
    // first stop reading, and only those still open after a short grace
    // period are cut in both directions. This is what lets the daemon's own
    // stop command answer although the server stops right after it.
    Status Stop() override;

    const std::string& SocketPath() const { return socketPath_; }

private:
    struct Connection;

    // Lets one record through per kAcceptLogInterval and counts the others.
    struct LogThrottle {
        std::optional<util::Clock::time_point> Last;
        int64_t Suppressed = 0;
        // The number of records held back since the last one, or nothing
        // when this one is held back too.
        std::optional<int64_t> Allow();
    };

    Status AcceptLoop(const util::Context& ctx, int listen_fd);
    // Pauses accepting for kAcceptBackoff, or less when the server stops.
    void BackOff();
    void Accepted(const util::Context& ctx, int fd);
    void TurnAway(int fd);
    void ServeConnection(const util::Context& ctx, const std::shared_ptr<Connection>& conn);
    Message Dispatch(const util::Context& ctx, const Message& request);
    void JoinFinished();

    const std::string socketPath_;
    logging::Logger logger_;
    const uid_t allowedUid_;
    const util::Duration stopGrace_;
    const size_t maxConnections_;
    int wakeFd_ = -1;  // eventfd: written when the accept loop must end

    // Used only by the accept loop's thread.
    LogThrottle acceptFailures_;
    LogThrottle turnedAway_;

    util::Mutex mu_;
    std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers_ RUVO_GUARDED_BY(mu_);
    bool started_ RUVO_GUARDED_BY(mu_) = false;
    bool stopping_ RUVO_GUARDED_BY(mu_) = false;
    bool stopped_ RUVO_GUARDED_BY(mu_) = false;
    std::optional<util::Context> ctx_ RUVO_GUARDED_BY(mu_);
    int listenFd_ RUVO_GUARDED_BY(mu_) = -1;
    std::map<uint64_t, std::shared_ptr<Connection>> conns_ RUVO_GUARDED_BY(mu_);
    std::map<uint64_t, std::jthread> threads_ RUVO_GUARDED_BY(mu_);
    std::vector<std::jthread> finished_ RUVO_GUARDED_BY(mu_);
    uint64_t nextConn_ RUVO_GUARDED_BY(mu_) = 0;
    bool accepting_ RUVO_GUARDED_BY(mu_) = false;
    util::CondVar acceptDone_;  // signalled when accepting_ turns false
    util::CondVar connDone_;    // signalled when a connection ends
};

// Builds a Server for `socket_path`.
std::shared_ptr<Server> NewServer(std::string socket_path, ServerOptions options = {});

}  // namespace ruvo::ipc
