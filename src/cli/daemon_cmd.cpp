#include "cli/daemon_cmd.hpp"

#include <ostream>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "daemon/assembly.hpp"
#include "daemon/signals.hpp"
#include "util/bytesize.hpp"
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

    auto status = std::make_unique<Command>("status", "Show daemon status");
    status->longHelp = "Show the running status of the ruvo daemon.";
    status->args = ArgsRule::NoArgs();
    status->run = [options](Command& c, const std::vector<std::string>&) { return RunStatus(c, *options); };
    cmd->AddCommand(std::move(status));
    return cmd;
}

}  // namespace ruvo::cli
