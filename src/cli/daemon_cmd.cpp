#include "cli/daemon_cmd.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "cli/status_cmd.hpp"
#include "config/paths.hpp"
#include "daemon/assembly.hpp"
#include "daemon/signals.hpp"
#include "util/bytesize.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace ruvo::cli {

Result<std::shared_ptr<ipc::IPCExecutor>> getIPCExecutor(const DaemonCmdOptions& options) {
    if (options.ipcExecutor) return options.ipcExecutor;
    std::string socket = options.socketPath.empty() ? config::DefaultSocketPath() : options.socketPath;
    if (socket.empty()) return Fail("failed to determine socket path: home directory not found");
    return std::shared_ptr<ipc::IPCExecutor>(ipc::NewClient(socket));
}

std::string FormatDaemonStatus(const ipc::DaemonStatusPayload& s) {
    std::string out = fmt::format("Status: {}\n", s.Paused ? "paused" : "running");
    out += fmt::format("Uptime: {} ({} seconds)\n", util::FormatDuration(std::chrono::seconds(s.UptimeSeconds)),
                       s.UptimeSeconds);
    out += fmt::format("Projects: {}\n", s.ProjectCount);
    out += fmt::format("Subscribers: {}\n", s.SubscriberCount);
    out += fmt::format("Cache: {} loaded projects, {}", s.CacheLoadedProjects, util::formatByteSize(s.CacheTotalSize));
    if (s.CacheMemoryLimit > 0) out += fmt::format(" / {} limit", util::formatByteSize(s.CacheMemoryLimit));
    out += "\n";
    // Daemons that keep per-project sync state add how many projects fail.
    if (s.Projects) {
        SyncSummary sync = SummariseSync(*s.Projects);
        // Polling that could not be set up fails every project.
        if (!s.PollingError.empty()) sync = {s.ProjectCount, s.ProjectCount};
        out += fmt::format("Projects: {} ({} failing)\n", sync.projects, sync.failing);
    }
    return out;
}

namespace {

Status RunStart(DaemonCmdOptions& opts) {
    // Signals are taken by the daemon's own thread: block them before any
    // thread exists so no other thread receives them.
    daemon::BlockTerminationSignals();
    const util::Context ctx = util::Context::Background();
    if (opts.daemonRunner) return opts.daemonRunner(ctx);
    daemon::RunnerOptions ro;
    ro.configPath = opts.configPath;
    ro.socketPath = opts.socketPath;
    ro.debug = opts.debug;
    // Take them from the start, so that one during the start-up ends it
    // instead of waiting, blocked, until the daemon is up.
    ro.signals = std::make_shared<daemon::SignalQueue>(2);
    auto subscription = daemon::TerminationSignals::Subscribe(ro.signals);
    if (!subscription) return Fail(subscription.error());
    return daemon::defaultDaemonRunner(ctx, ro);
}

Status RunStop(Command& cmd, const DaemonCmdOptions& opts) {
    auto exec = getIPCExecutor(opts);
    if (!exec) return Fail(exec.error());
    auto resp = (*exec)->Execute(util::Context::Background(), ipc::kCmdDaemonStop, "");
    if (!resp) {
        if (ipc::IsDaemonNotRunning(resp.error())) return Fail(Wrap("daemon is not running", resp.error()));
        // The daemon stopped; only its mount could not be released cleanly.
        if (auto r = ipc::AsResponseError(resp.error()); r && r->Code == ipc::kCodeMountDetached) {
            cmd.Out() << "Daemon stopped.\n";
            return Fail(r->Message);
        }
        return Fail(Wrap("failed to stop daemon", resp.error()));
    }
    cmd.Out() << "Daemon stopped.\n";
    return Ok();
}

Status RunStatus(Command& cmd, const DaemonCmdOptions& opts) {
    auto exec = getIPCExecutor(opts);
    if (!exec) return Fail(exec.error());
    auto resp = (*exec)->Execute(util::Context::Background(), ipc::kCmdDaemonStatus, "");
    if (!resp) {
        if (ipc::IsDaemonNotRunning(resp.error())) {
            cmd.Out() << "Status: stopped\n";
            return Ok();
        }
        return Fail(Wrap("failed to get daemon status", resp.error()));
    }
    auto status = ipc::DaemonStatusPayload::FromJSON(resp->Payload);
    if (!status) return Fail(Wrap("failed to parse status response", status.error()));
    cmd.Out() << FormatDaemonStatus(*status);
    return Ok();
}

// Whether a daemon answers daemon.status on the socket.
bool Answers(ipc::IPCExecutor& exec) {
    return exec.Execute(util::Context::Background().WithTimeout(std::chrono::seconds(2)), ipc::kCmdDaemonStatus, "")
        .has_value();
}

// Starts `<this executable> daemon start` in a session of its own, with its
// standard streams on /dev/null (it logs to its log file). Returns its pid.
Result<pid_t> SpawnDaemon() {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return Fail(Errorf("failed to find the ruvo executable: {}", std::strerror(errno)));
    std::vector<std::string> args = {self, "daemon", "start"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, self, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Fail(Errorf("failed to start the daemon: {}", std::strerror(rc)));
    return pid;
}

// Stops a running daemon (daemon.restart) and starts a new one; a stopped
// daemon is simply started. Returns once the new daemon answers.
Status RunRestart(Command& cmd, const DaemonCmdOptions& opts) {
    auto exec = getIPCExecutor(opts);
    if (!exec) return Fail(exec.error());
    bool wasRunning = true;
    auto resp = (*exec)->Execute(util::Context::Background(), ipc::kCmdDaemonRestart, "");
    if (!resp) {
        if (!ipc::IsDaemonNotRunning(resp.error())) return Fail(Wrap("failed to restart daemon", resp.error()));
        wasRunning = false;
    }
    using namespace std::chrono_literals;
    if (wasRunning) {
        // The stop has a time limit of its own (60 s); wait a little longer.
        const auto deadline = std::chrono::steady_clock::now() + 70s;
        while (Answers(**exec)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return Fail("failed to restart daemon: the running daemon did not stop within 1m10s");
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    auto pid = SpawnDaemon();
    if (!pid) return Fail(pid.error());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        int status = 0;
        if (::waitpid(*pid, &status, WNOHANG) == *pid) {
            const std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                      : fmt::format("signal {}", WTERMSIG(status));
            return Fail(fmt::format("failed to start daemon: it ended during start-up ({}); see the daemon log in {}",
                                    how, util::JoinPath(config::BasePath(), "logs")));
        }
        if (Answers(**exec)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            return Fail("failed to start daemon: it did not answer within 1m0s");
        }
        std::this_thread::sleep_for(100ms);
    }
    cmd.Out() << (wasRunning ? "Daemon restarted.\n" : "Daemon started.\n");
    return Ok();
}

}  // namespace

std::unique_ptr<Command> newDaemonCmd(std::shared_ptr<DaemonCmdOptions> options) {
    if (!options) options = std::make_shared<DaemonCmdOptions>();
    auto cmd = std::make_unique<Command>("daemon", "Manage ruvo daemon");
    cmd->longHelp = "Manage the ruvo daemon process. Start, stop, or check the status of the daemon.";

    auto start = std::make_unique<Command>("start", "Start the daemon");
    start->longHelp = "Start the ruvo daemon in foreground mode.";
    start->args = ArgsRule::NoArgs();
    start->BoolFlag("debug", 0, "Enable debug logging for FUSE operations", &options->debug);
    start->run = [options](Command&, const std::vector<std::string>&) { return RunStart(*options); };
    cmd->AddCommand(std::move(start));

    auto stop = std::make_unique<Command>("stop", "Stop the daemon");
    stop->longHelp = "Stop the running ruvo daemon by sending a stop command via IPC.";
    stop->args = ArgsRule::NoArgs();
    stop->run = [options](Command& c, const std::vector<std::string>&) { return RunStop(c, *options); };
    cmd->AddCommand(std::move(stop));

    auto restart = std::make_unique<Command>("restart", "Restart the daemon");
    restart->longHelp =
        "Stop the running ruvo daemon and start a new one in the background. A stopped daemon is simply "
        "started.\nReturns once the new daemon answers.";
    restart->args = ArgsRule::NoArgs();
    restart->run = [options](Command& c, const std::vector<std::string>&) { return RunRestart(c, *options); };
    cmd->AddCommand(std::move(restart));

    auto status = std::make_unique<Command>("status", "Show daemon status");
    status->longHelp = "Show the running status of the ruvo daemon.";
    status->args = ArgsRule::NoArgs();
    status->run = [options](Command& c, const std::vector<std::string>&) { return RunStatus(c, *options); };
    cmd->AddCommand(std::move(status));
    return cmd;
}

}  // namespace ruvo::cli
