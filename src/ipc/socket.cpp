/*
 * Wraps Unix-domain stream sockets. Conn owns one descriptor. When a deadline is set, Conn polls
 * before each non-blocking recv or send so that no call outlasts the deadline; without one, reads
 * and writes block in the kernel. ListenUnix and ConnectUnix build the address through Address's
 * length check, create close-on-exec non-blocking sockets and close the descriptor on each failure
 * path after socket(). Listening descriptors stay non-blocking, while connected ones are switched
 * back to blocking before they are returned.
 */
#include "ipc/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "util/errorf.hpp"

namespace ruvo::ipc {

// Built with Error::Like so that callers testing for ErrDeadlineExceeded also recognise socket
// timeouts.
Error IOTimeoutError() { return Error::Like(ErrDeadlineExceeded, "i/o timeout"); }

namespace {

Error Errno(int err) { return Error(std::strerror(err)); }

Result<sockaddr_un> Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must keep a terminating zero byte, so with a 108-byte sun_path a 107-byte path
    // passes and a 108-byte one fails; an empty path is rejected too.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        return Fail(Errorf("invalid socket path {} (at most {} bytes)", Quote(path), sizeof(addr.sun_path) - 1));
    }
    // The terminator comes from the zero-initialised addr, since only path.size() bytes are
    // copied.
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// Turns a deadline into a poll timeout: -1 (wait forever) without one, 0 once passed, otherwise
// the time left rounded up to whole milliseconds and capped at 60000. For example, 1.2 ms left
// gives 2. The cap only shortens one poll, because WaitReady loops and checks the deadline again.
int PollTimeoutMs(std::optional<util::Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - util::Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

Conn::~Conn() { Close(); }

// Setting fd_ to -1 lets a second Close or the destructor do nothing, rather than closing a
// descriptor number that may have been reused since.
void Conn::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Leaves fd_ set, so another thread can wake a blocked owner while closing stays the owner's job.
void Conn::Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::ShutdownRead() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

// Without a deadline it returns at once and lets the following recv or send block. With one, a
// poll timeout (r == 0) or EINTR loops back to the deadline check, which ends in IOTimeoutError.
Status Conn::WaitReady(short events) {
    if (!deadline_) return Ok();
    while (true) {
        if (util::Clock::now() >= *deadline_) return Fail(IOTimeoutError());
        pollfd p{fd_, events, 0};
        const int r = ::poll(&p, 1, PollTimeoutMs(deadline_));
        if (r > 0) return Ok();
        if (r < 0 && errno != EINTR) return Fail(Errno(errno));
    }
}

Result<size_t> Conn::Read(char* buf, size_t len) {
    while (true) {
        if (auto s = WaitReady(POLLIN); !s) return Fail(s.error());
        // MSG_DONTWAIT is used only with a deadline: if poll reported readiness but no data is
        // there, EAGAIN sends the loop back through WaitReady instead of blocking past the
        // deadline.
        const ssize_t n = ::recv(fd_, buf, len, deadline_ ? MSG_DONTWAIT : 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ECONNRESET) return 0;  // the peer went away: end of stream
        return Fail(Errno(errno));
    }
}

// Loops until every byte is out, since send may take only part. MSG_NOSIGNAL makes writing to a
// closed peer fail with an error instead of raising SIGPIPE.
Status Conn::Write(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        if (auto s = WaitReady(POLLOUT); !s) return Fail(s.error());
        const ssize_t n =
            ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0));
        if (n >= 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(Errno(errno));
    }
    return Ok();
}

Result<int> ListenUnix(const std::string& path) {
    auto addr = Address(path);
    if (!addr) return Fail(addr.error());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(Errno(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(Errorf("bind {}: {}", path, std::strerror(err)));
    }
    // Nobody can connect before listen(), so tightening the mode here leaves
    // no window in which another user could reach the socket.
    if (::chmod(path.c_str(), 0600) != 0) {
        // errno is saved first because close and unlink may overwrite it. bind has already created
        // the socket file, so each failure from here on also unlinks it.
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Fail(Errorf("chmod {}: {}", path, std::strerror(err)));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Fail(Errorf("listen {}: {}", path, std::strerror(err)));
    }
    return fd;
}

Result<int> ConnectUnix(const std::string& path, const util::Context& ctx,
                        std::optional<util::Clock::time_point> deadline, int& errnum) {
    // Cleared up front so that context, address and timeout failures all report 0.
    errnum = 0;
    if (auto e = ctx.Err(); !e) return Fail(e.error());
    auto addr = Address(path);
    if (!addr) return Fail(addr.error());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        errnum = errno;
        return Fail(Errno(errno));
    }
    // A Unix socket connects at once or fails; EAGAIN means the listener's
    // queue is full, so try again shortly until the context or deadline ends.
    while (true) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN) {
            ::close(fd);
            errnum = err;
            return Fail(Errorf("dial unix {}: {}", path, std::strerror(err)));
        }
        if (deadline && util::Clock::now() >= *deadline) {
            ::close(fd);
            return Fail(IOTimeoutError());
        }
        // Between attempts it waits 2 ms on the context, and it gives up only when that wait ends
        // early and ctx.Err() reports an error.
        if (!ctx.WaitFor(std::chrono::milliseconds(2))) {
            if (auto e = ctx.Err(); !e) {
                ::close(fd);
                return Fail(e.error());
            }
        }
    }
    // The caller gets a blocking descriptor; Conn adds MSG_DONTWAIT per call when a deadline needs
    // it.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace ruvo::ipc
