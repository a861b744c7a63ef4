/*
 * Runs a program found on PATH and captures its stdout, and stderr unless discarded, through one
 * pipe. RunCommandOutcome spawns the child and loops reading output and polling for its exit;
 * RunCommand turns a signal or a non-zero exit into an error. The context is checked on every
 * turn, and a cancelled one kills the child, or its whole group with OwnProcessGroup.
 */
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

// Used only for error messages; Output returned on success keeps its trailing newline.
std::string trimOutput(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

// Empty for a clean exit; a signal takes precedence over an exit status.
std::string CommandOutcome::Describe() const {
    if (Signal != 0) return fmt::format("signal: {}", ::strsignal(Signal));
    if (ExitStatus != 0) return fmt::format("exit status {}", ExitStatus);
    return "";
}

Result<std::string> RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    return RunCommand(ctx, program, args, RunOptions{});
}

Result<std::string> RunCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                               const RunOptions& options) {
    auto outcome = RunCommandOutcome(ctx, program, args, options);
    if (!outcome) return Fail(outcome.error());
    if (outcome->Signal != 0) return Fail(Errorf("{}: killed by signal {}", program, outcome->Signal));
    if (outcome->ExitStatus != 0) {
        std::string msg = fmt::format("{}: exit status {}", program, outcome->ExitStatus);
        const std::string out = trimOutput(outcome->Output);
        if (!out.empty()) msg += ": " + out;
        return Fail(Error(std::move(msg)));
    }
    return std::move(outcome->Output);
}

Result<CommandOutcome> RunCommandOutcome(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const RunOptions& options) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except where dup2 places the write end on
    // fds 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("start {}: pipe: {}", program, std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null, so the child gets no input from this process.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (options.DiscardStderr) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.OwnProcessGroup) {
        // Group 0 makes the child lead a new group with its own pid, so kill(-pid) reaches its
        // descendants.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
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
            ::kill(options.OwnProcessGroup ? -pid : pid, SIGKILL);
            killed = true;
        }
        if (!eof) {
            struct pollfd pfd {
                fds[0], POLLIN, 0
            };
            // A 10 ms poll bounds how long a cancellation goes unseen while output is still open.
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
            // After end of file the loop only waits for the exit, up to 5 ms per turn on the
            // context.
            ctx.WaitFor(std::chrono::milliseconds(5));
        }
        // Before the kill waitpid only polls; after SIGKILL it blocks. A waitpid error other than
        // EINTR also ends the loop.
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
        // Uses ErrCancelled when the context's Err() holds no error.
        return Fail(Wrap(program, err ? ErrCancelled : err.error()));
    }
    CommandOutcome outcome;
    outcome.Output = std::move(output);
    if (WIFEXITED(status)) outcome.ExitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.Signal = WTERMSIG(status);
    return outcome;
}

}  // namespace ruvo::util
