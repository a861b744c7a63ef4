// Runs a program on a pseudo-terminal, as a user at a terminal runs it: each
// answer is typed only once its question has shown, and the transcript holds
// everything the terminal displayed (so an echoed secret would show in it).
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ruvo::testing {

// Wait until the transcript holds `expect` (after what earlier steps
// matched), then type `send`.
struct PtyStep {
    std::string Expect;
    std::string Send;
};

struct PtyResult {
    int Status = -1;         // exit status, or 128 + signal; -1 when killed at the deadline
    std::string Transcript;  // all the terminal showed, "\r\n" as the terminal writes it
    std::string Unmatched;   // the first step whose question never showed
};

inline PtyResult RunInPty(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& cwd, const std::vector<PtyStep>& steps,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    PtyResult r;
    int master = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return r;
    if (pid == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t step = 0;
    size_t searchFrom = 0;
    bool killed = false;
    while (true) {
        while (step < steps.size()) {
            const size_t at = r.Transcript.find(steps[step].Expect, searchFrom);
            if (at == std::string::npos) break;
            searchFrom = at + steps[step].Expect.size();
            (void)!::write(master, steps[step].Send.data(), steps[step].Send.size());
            ++step;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child and its descendants closed the terminal
        r.Transcript.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!killed) r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (step < steps.size()) r.Unmatched = steps[step].Expect;
    return r;
}

}  // namespace ruvo::testing
