// Unix-domain stream sockets: an owned connection with optional deadline,
// listening and connecting.
//
// Thread safety: a Conn is read and written by one thread; Shutdown() may be
// called from any other thread while the owner still holds the descriptor
// (it wakes a blocked read or write, which then sees the end of the stream).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ipc/codec.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::ipc {

// "i/o timeout": a read or write passed the connection's deadline. Matches
// ErrDeadlineExceeded.
Error IOTimeoutError();

class Conn : public Reader, public Writer {
public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() override;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    int fd() const { return fd_; }
    // Every later read and write fails with IOTimeoutError() once `deadline` passed.
    void SetDeadline(std::optional<util::Clock::time_point> deadline) { deadline_ = deadline; }

    Result<size_t> Read(char* buf, size_t len) override;
    Status Write(std::string_view data) override;

    // Ends both directions without releasing the descriptor.
    void Shutdown();
    // Ends only the reading direction: a blocked or later read sees the end of
    // the stream, while writes still go out.
    void ShutdownRead();
    // Releases the descriptor (also done by the destructor).
    void Close();

private:
    // Waits until the descriptor is ready for `events` or the deadline passed.
    Status WaitReady(short events);

    int fd_;
    std::optional<util::Clock::time_point> deadline_;
};

// Binds and listens at `path` with the socket file created owner-only
// (mode 0600). Returns the listening descriptor, non-blocking.
Result<int> ListenUnix(const std::string& path);

// Connects to `path`, giving up when `ctx` ends or `deadline` passes. Context
// errors are returned unchanged; system errors as "<reason>" texts with the
// errno kept in `errnum` (0 for context errors).
Result<int> ConnectUnix(const std::string& path, const util::Context& ctx,
                        std::optional<util::Clock::time_point> deadline, int& errnum);

}  // namespace ruvo::ipc
