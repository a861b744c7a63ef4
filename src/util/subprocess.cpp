#include "util/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/errorf.hpp"

extern char** environ;

namespace ruvo::util {

namespace {

std::string trimOutput(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

Result<std::string> RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("start {}: pipe: {}", program, std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return Fail(Errorf("start {}: {}", program, std::strerror(rc)));
    }

    std::string output;
    bool eof = false;
    int status = 0;
    bool exited = false;
    bool killed = false;
    while (!exited) {
        if (!killed && ctx.Done()) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (!eof) {
            struct pollfd pfd {
                fds[0], POLLIN, 0
            };
            if (::poll(&pfd, 1, 10) > 0) {
                char buf[4096];
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n > 0) {
                    output.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    eof = true;
                }
            }
        } else {
            ctx.WaitFor(std::chrono::milliseconds(5));
        }
        const pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) exited = true;
    }
    // Collect what is left (a grandchild may hold the pipe; do not wait for it).
    for (;;) {
        struct pollfd pfd {
            fds[0], POLLIN, 0
        };
        if (::poll(&pfd, 1, 0) <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);

    if (killed) {
        auto err = ctx.Err();
        return Fail(Wrap(program, err ? ErrCancelled : err.error()));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::string msg = fmt::format("{}: exit status {}", program, WEXITSTATUS(status));
        const std::string out = trimOutput(output);
        if (!out.empty()) msg += ": " + out;
        return Fail(Error(std::move(msg)));
    }
    if (WIFSIGNALED(status)) return Fail(Errorf("{}: killed by signal {}", program, WTERMSIG(status)));
    return output;
}

}  // namespace ruvo::util
