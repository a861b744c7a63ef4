// The command line's end of the socket: one request per connection.
//
// Execute connects, shakes hands, sends the request with a fresh identifier
// and returns the daemon's response, all within the client's timeout (10
// seconds) or the context's deadline, whichever is earlier. Cancelling the
// context closes the connection and ends the pending step.
//
// Thread safety: a Client holds only its configuration; Execute may run on
// several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/message.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::ipc {

inline constexpr std::chrono::seconds kDefaultClientTimeout{10};

// What command-line commands need to talk to the daemon.
class IPCExecutor {
public:
    virtual ~IPCExecutor() = default;
    // Sends `command` with `payload` (raw JSON, may be empty) and returns the
    // response message, or an error (ResponseError for an error response).
    virtual Result<Message> Execute(const util::Context& ctx, std::string_view command, std::string_view payload) = 0;
    // Execute for a request the daemon may take long to answer: the time
    // limit covers connecting, the handshake and sending, and the answer is
    // awaited for as long as it takes (or until `ctx` ends). Meanwhile `tick`
    // is called about every `every` and whenever a signal interrupts the
    // wait; an error from it ends the wait with that error. The default is
    // Execute, without ticks.
    virtual Result<Message> ExecuteWaiting(const util::Context& ctx, std::string_view command, std::string_view payload,
                                           const std::function<Status()>& tick, std::chrono::milliseconds every) {
        (void)tick;
        (void)every;
        return Execute(ctx, command, payload);
    }
};

class Client : public IPCExecutor {
public:
    explicit Client(std::string socket_path, std::chrono::nanoseconds timeout = kDefaultClientTimeout)
        : socketPath_(std::move(socket_path)), timeout_(timeout) {}

    // Errors: the context's own error when it ended before connecting;
    // "connect to daemon: daemon is not running" when no daemon listens;
    // "connect to daemon: ...", "send handshake: ...", "receive handshake
    // response: ...", ErrHandshakeFailed, "send request: ...", "receive
    // response: ...", "unexpected response type: ...", "response id mismatch:
    // ...", "unmarshal error payload: ..." and ResponseError.
    Result<Message> Execute(const util::Context& ctx, std::string_view command, std::string_view payload) override;
    // The same errors, and whatever `tick` returns.
    Result<Message> ExecuteWaiting(const util::Context& ctx, std::string_view command, std::string_view payload,
                                   const std::function<Status()>& tick, std::chrono::milliseconds every) override;

    const std::string& SocketPath() const { return socketPath_; }
    std::chrono::nanoseconds timeout() const { return timeout_; }

private:
    // `tick` null: the whole exchange within the timeout.
    Result<Message> Exchange(const util::Context& ctx, std::string_view command, std::string_view payload,
                             const std::function<Status()>* tick, std::chrono::milliseconds every);

    std::string socketPath_;
    std::chrono::nanoseconds timeout_;
};

// A Client for `socket_path` with the 10-second timeout.
std::shared_ptr<Client> NewClient(std::string socket_path);

}  // namespace ruvo::ipc
