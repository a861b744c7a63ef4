#include "ipc/client.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/codec.hpp"
#include "ipc/socket.hpp"
#include "util/errorf.hpp"
#include "util/mutex.hpp"

namespace ruvo::ipc {

namespace {

// Shuts the connection down when the context is cancelled, for as long as
// Execute has not returned.
class CancelWatch {
public:
    CancelWatch(const util::Context& ctx, Conn& conn) : ctx_(ctx), state_(std::make_shared<State>()) {
        state_->Conn = &conn;
        auto state = state_;
        id_ = ctx_.OnCancel([state] {
            util::MutexLock lock(state->Mu);
            if (state->Conn != nullptr) state->Conn->Shutdown();
        });
    }
    ~CancelWatch() {
        ctx_.RemoveCallback(id_);
        util::MutexLock lock(state_->Mu);
        state_->Conn = nullptr;
    }

private:
    struct State {
        util::Mutex Mu;
        ipc::Conn* Conn RUVO_GUARDED_BY(Mu) = nullptr;  // null once Execute returned
    };
    util::Context ctx_;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::string socket_path) { return std::make_shared<Client>(std::move(socket_path)); }

Result<Message> Client::Execute(const util::Context& ctx, std::string_view command, std::string_view payload) {
    return Exchange(ctx, command, payload, nullptr, std::chrono::milliseconds(0));
}

Result<Message> Client::ExecuteWaiting(const util::Context& ctx, std::string_view command, std::string_view payload,
                                       const std::function<Status()>& tick, std::chrono::milliseconds every) {
    return Exchange(ctx, command, payload, &tick, every);
}

Result<Message> Client::Exchange(const util::Context& ctx, std::string_view command, std::string_view payload,
                                 const std::function<Status()>* tick, std::chrono::milliseconds every) {
    auto deadline = util::Clock::now() + std::chrono::duration_cast<util::Clock::duration>(timeout_);
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

    int errnum = 0;
    auto fd = ConnectUnix(socketPath_, ctx, deadline, errnum);
    if (!fd) {
        if (auto e = ctx.Err(); !e) return Fail(e.error());
        if (errnum == ENOENT || errnum == ECONNREFUSED) return Fail(Wrap("connect to daemon", ErrDaemonNotRunning));
        return Fail(Wrap("connect to daemon", fd.error()));
    }
    Conn conn(*fd);
    conn.SetDeadline(deadline);
    CancelWatch watch(ctx, conn);

    Encoder enc(conn);
    Decoder dec(conn);
    // A daemon that turns the connection away (too many connections) answers
    // with an error response in place of the handshake reply, possibly
    // closing before the handshake went out: look for that answer first.
    const Status sent = enc.Encode(NewHandshakeRequest());
    Message reply;
    const Status received = dec.Decode(reply);
    if (received && reply.Type == kTypeResponse && reply.Command == kCommandError) {
        if (auto ep = ErrorPayload::FromJSON(reply.Payload)) return Fail(MakeResponseError(ep->Code, ep->Message));
    }
    if (!sent) return Fail(Wrap("send handshake", sent.error()));
    if (!received) return Fail(Wrap("receive handshake response", received.error()));
    if (reply.Type != kTypeHandshake) return Fail(Errorf("unexpected handshake response type: {}", reply.Type));
    if (!reply.Compatible || !*reply.Compatible) return Fail(ErrHandshakeFailed);

    const std::string id = generateRequestID();
    if (auto s = enc.Encode(NewRequest(command, payload, id)); !s) return Fail(Wrap("send request", s.error()));
    if (tick != nullptr) {
        // The answer comes when the daemon has done the work: no time limit
        // but the context's, and the caller hears from us meanwhile. Nothing
        // can be buffered yet, since the daemon answers only after the request.
        conn.SetDeadline(ctx.Deadline());
        for (;;) {
            if (auto e = ctx.Err(); !e) return Fail(e.error());
            pollfd pfd{conn.fd(), POLLIN, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(1, every.count())));
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return Fail(Errorf("receive response: poll: {}", std::strerror(errno)));
            if (*tick) {
                if (auto s = (*tick)(); !s) return Fail(s.error());
            }
        }
    }
    Message response;
    if (auto s = dec.Decode(response); !s) return Fail(Wrap("receive response", s.error()));

    if (response.Type != kTypeResponse) return Fail(Errorf("unexpected response type: {}", response.Type));
    if (response.ID != id) return Fail(Errorf("response id mismatch: got {}, want {}", Quote(response.ID), Quote(id)));
    if (response.Command == kCommandError) {
        auto ep = ErrorPayload::FromJSON(response.Payload);
        if (!ep) return Fail(Wrap("unmarshal error payload", ep.error()));
        return Fail(MakeResponseError(ep->Code, ep->Message));
    }
    return response;
}

}  // namespace ruvo::ipc
