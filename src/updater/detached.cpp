/*
 * Starts a program through a double fork, so it lands in a new session and the caller never has to
 * reap it, then reports whether exec succeeded. A close-on-exec pipe carries an errno from the
 * child or grandchild; end of file on it means exec went through.
 */
#include "updater/detached.hpp"
#include "util/errorf.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ruvo::updater {

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv is built before forking, so the children never allocate.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Errorf("start {}: pipe: {}", program, std::strerror(errno)));

    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Fail(Errorf("start {}: fork: {}", program, std::strerror(err)));
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(report[0]);
        ::setsid();
        // The session leader exits at once, so the waitpid below returns quickly and the program
        // is not the caller's child.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild < 0) {
                const int err = errno;
                (void)!::write(report[1], &err, sizeof err);
            }
            ::_exit(0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(program.c_str(), argv.data());
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    // The read returns only after the grandchild's write end closes on exec or exit; a full
    // errno-sized read means failure.
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) return Fail(Errorf("start {}: {}", program, std::strerror(err)));
    return Ok();
}

}  // namespace ruvo::updater
