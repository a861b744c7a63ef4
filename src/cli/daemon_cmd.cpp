#include "cli/daemon_cmd.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "cli/status_cmd.hpp"
#include "config/paths.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "daemon/assembly.hpp"
#include "daemon/signals.hpp"
#include "fuse/mount_manager.hpp"
#include "util/bytesize.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace ruvo::cli {

Result<std::shared_ptr<ipc::IPCExecutor>> getIPCExecutor(const DaemonCmdOptions& options) {
    if (options.IPCExecutor) return options.IPCExecutor;
    std::string socket = options.SocketPath.empty() ? config::DefaultSocketPath() : options.SocketPath;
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
        out += fmt::format("Projects: {} ({} failing)\n", sync.Projects, sync.Failing);
    }
    return out;
}

namespace {

Status RunStart(DaemonCmdOptions& opts) {
    // Signals are taken by the daemon's own thread: block them before any
    // thread exists so no other thread receives them.
    daemon::BlockTerminationSignals();
    // Many threads allocate and free item bytes for the daemon's whole life;
    // with glibc's default of eight arenas per core, memory freed by one
    // thread stays resident for the others. Two arenas keep the resident
    // size near what is in use (a first sync of 50,000 issues: 104 MB at its
    // peak instead of 116 MB). MALLOC_ARENA_MAX still decides when set.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
    const util::Context ctx = util::Context::Background();
    if (opts.DaemonRunner) return opts.DaemonRunner(ctx);
    daemon::RunnerOptions ro;
    ro.ConfigPath = opts.ConfigPath;
    ro.SocketPath = opts.SocketPath;
    ro.Debug = opts.Debug;
    // Take them from the start, so that one during the start-up ends it
    // instead of waiting, blocked, until the daemon is up.
    ro.Signals = std::make_shared<daemon::SignalQueue>(2);
    auto subscription = daemon::TerminationSignals::Subscribe(ro.Signals);
    if (!subscription) return Fail(subscription.error());
    return daemon::defaultDaemonRunner(ctx, ro);
}

// What the log file gained since `offset` (all of it once it was rotated).
std::string LogSince(const std::string& path, off_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(size >= offset ? offset : 0);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// The last "Error: " line the daemon printed before it ended, without the
// prefix; empty when there is none.
std::string LastErrorLine(const std::string& log) {
    std::string found;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + pos, end - pos);
        if (line.starts_with("Error: ")) found = std::string(line.substr(7));
        pos = end + 1;
    }
    return found;
}

// Whether every link of every registered project points at its directory.
bool LinksInPlace() {
    auto projects = config::LoadProjects();
    if (!projects) return true;  // the daemon reports its own trouble
    for (const auto& [name, p] : projects->ListProjects()) {
        for (const auto& link : p.AllSymlinks()) {
            std::string target(4096, '\0');
            const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
            if (n < 0 || target.substr(0, static_cast<size_t>(n)) != p.RealPath) return false;
        }
    }
    return true;
}

// `daemon start --detach`: the daemon in a session of its own with its
// output appended to the log file; returns once its start-up has finished
// (mount and links included) or failed.
Status RunStartDetached(Command& cmd, const DaemonCmdOptions& opts) {
    auto settings = opts.ConfigPath.empty() ? config::LoadConfig() : config::LoadConfigFrom(opts.ConfigPath);
    if (!settings) return Fail(Wrap("failed to load config", settings.error()));
    auto exec = getIPCExecutor(opts);
    if (!exec) return Fail(exec.error());
    if ((*exec)->Execute(util::Context::Background(), ipc::kCmdDaemonStatus, "")) {
        return Fail("daemon is already running");
    }
    const std::string logPath = settings->LogFile.empty() ? config::DefaultLogFile() : settings->LogFile;
    if (logPath.empty()) return Fail("failed to determine log file: home directory not found");
    if (auto s = util::MakeDirs(util::DirName(logPath), 0700); !s) {
        return Fail(Wrap("failed to open log file", s.error()));
    }
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) return Fail(Wrap("failed to open log file", util::SysError("open", logPath, errno)));
    struct stat st {};
    const off_t offset = ::fstat(logFd, &st) == 0 ? st.st_size : 0;
    auto self = util::RunningExecutable();
    if (!self) {
        ::close(logFd);
        return Fail(Wrap("failed to start daemon", self.error()));
    }
    std::vector<std::string> args = {*self, "daemon", "start"};
    if (opts.Debug) args.push_back("--debug");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(logFd);
        return Fail(Wrap("failed to start daemon", util::SysError("fork", *self, err)));
    }
    if (pid == 0) {
        ::setsid();
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(logFd);

    // The mount table shows the mount point with every link resolved (a
    // linked mount_path included).
    auto mountKey = [&] {
        std::string path = settings->MountPath;
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path = real;
            ::free(real);
        }
        return fuse::mountTableKey(path);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (true) {
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
            const std::string log = LogSince(logPath, offset);
            const std::string why = LastErrorLine(log);
            const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            if (!why.empty()) return Fail(fmt::format("daemon failed to start: {} (log: {})", why, logPath));
            return Fail(fmt::format("daemon failed to start: it exited with status {} (log: {})", code, logPath));
        }
        const std::string log = LogSince(logPath, offset);
        if (log.find("continuing without a mount") != std::string::npos) {
            return Fail(fmt::format("daemon is running (pid {}) but could not mount {}; see {}", pid,
                                    settings->MountPath, logPath));
        }
        if (fuse::IsMountRegistered(mountKey()) &&
            (log.find("msg=\"daemon started\"") != std::string::npos || LinksInPlace())) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return Fail(
                fmt::format("daemon did not finish starting within 2m0s (pid {} still runs); see {}", pid, logPath));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    cmd.Out() << fmt::format("Daemon started in the background (pid {}).\n  Mount: {}\n  Log: {}\n", pid,
                             settings->MountPath, logPath);
    return Ok();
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
    auto self = util::RunningExecutable();
    if (!self) return Fail(Wrap("failed to find the ruvo executable", self.error()));
    std::vector<std::string> args = {*self, "daemon", "start"};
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
    const int rc = ::posix_spawn(&pid, self->c_str(), &actions, &attr, argv.data(), environ);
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
    cmd->LongHelp = "Manage the ruvo daemon process. Start, stop, or check the status of the daemon.";

    auto start = std::make_unique<Command>("start", "Start the daemon");
    start->LongHelp =
        "Start the ruvo daemon in foreground mode.\n\n"
        "With --detach it runs in the background instead (for machines without a user service\n"
        "manager, such as SSH sessions and containers): the command returns once the daemon has\n"
        "started and mounted, or fails with its error; the daemon's output goes to its log file.";
    start->Example = "  # Run the daemon in the background\n  ruvo daemon start --detach";
    start->Args = ArgsRule::NoArgs();
    start->BoolFlag("debug", 0, "Enable debug logging for FUSE operations", &options->Debug);
    auto detach = std::make_shared<bool>(false);
    start->BoolFlag("detach", 0, "Run in the background; return once the daemon has started", detach.get());
    start->Run = [options, detach](Command& c, const std::vector<std::string>&) {
        if (*detach) return RunStartDetached(c, *options);
        return RunStart(*options);
    };
    cmd->AddCommand(std::move(start));

    auto stop = std::make_unique<Command>("stop", "Stop the daemon");
    stop->LongHelp = "Stop the running ruvo daemon by sending a stop command via IPC.";
    stop->Args = ArgsRule::NoArgs();
    stop->Run = [options](Command& c, const std::vector<std::string>&) { return RunStop(c, *options); };
    cmd->AddCommand(std::move(stop));

    auto restart = std::make_unique<Command>("restart", "Restart the daemon");
    restart->LongHelp =
        "Stop the running ruvo daemon and start a new one in the background. A stopped daemon is simply "
        "started.\nReturns once the new daemon answers.";
    restart->Args = ArgsRule::NoArgs();
    restart->Run = [options](Command& c, const std::vector<std::string>&) { return RunRestart(c, *options); };
    cmd->AddCommand(std::move(restart));

    auto status = std::make_unique<Command>("status", "Show daemon status");
    status->LongHelp = "Show the running status of the ruvo daemon.";
    status->Args = ArgsRule::NoArgs();
    status->Run = [options](Command& c, const std::vector<std::string>&) { return RunStatus(c, *options); };
    cmd->AddCommand(std::move(status));
    return cmd;
}

}  // namespace ruvo::cli
