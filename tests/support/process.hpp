// Runs a program as a child process with captured output (tests only).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ruvo::testing {

struct ProcessResult {
    int Status = -1;  // exit status, or 128 + signal
    std::string Out;
    std::string Err;
};

// Runs `argv` with the current environment plus `env` overrides, feeding
// `input` on standard input. Kills the child after `timeout`.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                                const std::map<std::string, std::string>& env = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                const std::string& cwd = "") {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!input.empty()) {
        (void)!::write(in_pipe[1], input.data(), input.size());
    }
    ::close(in_pipe[1]);
    ProcessResult r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.Out : r.Err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The ruvo executable under test (set by the build through RUVO_BINARY).
inline std::string RuvoBinary() {
    const char* p = std::getenv("RUVO_BINARY");
    return p ? p : "ruvo";
}

}  // namespace ruvo::testing

namespace ruvo::testing {

// Starts `argv` in the background with `env` overrides, standard input from
// /dev/null and both output streams appended to `log_path`. Returns the pid.
inline pid_t StartProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& log_path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Waits up to `timeout` for `pid` to end; returns its exit status (128 +
// signal), or -1 when it is still running.
inline int WaitProcess(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        ::usleep(20000);
    }
}

// Whether `path` is a mount point in this process's mount table.
inline bool MountRegistered(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream info;
    info << in.rdbuf();
    return info.str().find(" " + path + " ") != std::string::npos;
}

// Ends a daemon a test started, if it still runs (SIGTERM, then SIGKILL
// after 15 s), and detaches `mount` if it is still mounted. Returns whether
// the mount is gone.
inline bool EndDaemon(pid_t pid, const std::string& mount) {
    if (pid > 0 && WaitProcess(pid, std::chrono::milliseconds(0)) < 0) {
        ::kill(pid, SIGTERM);
        if (WaitProcess(pid, std::chrono::seconds(15)) < 0) {
            ::kill(pid, SIGKILL);
            WaitProcess(pid, std::chrono::seconds(5));
        }
    }
    if (mount.empty()) return true;
    if (MountRegistered(mount)) RunProcess({"fusermount", "-u", "-z", mount});
    return !MountRegistered(mount);
}

}  // namespace ruvo::testing
