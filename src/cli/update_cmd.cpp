#include "cli/update_cmd.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "cli/build_info.hpp"
#include "cli/service_cmd.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "updater/detached.hpp"
#include "updater/updater.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/subprocess.hpp"
#include "util/time.hpp"

namespace ruvo::cli {

namespace {

// How long a stopping daemon may take: its own stop limit and some slack.
constexpr auto kDaemonStopWait = std::chrono::seconds(65);
constexpr auto kVerifyTimeout = std::chrono::seconds(30);

std::string StripV(std::string v) {
    if (!v.empty() && v.front() == 'v') v.erase(0, 1);
    return v;
}

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
public:
    static Result<std::unique_ptr<TempDir>> Create() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) return Fail(Error(ec.message()));
        std::string tmpl = (base / "ruvo-update-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return Fail(util::SysError("mkdtemp", tmpl, errno));
        return std::make_unique<TempDir>(std::move(tmpl));
    }
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Result<std::string> ResolveBinaryPath(const UpdateCmdOptions& opts) {
    std::string path = opts.BinaryPath;
    if (path.empty()) {
        auto exe = util::RunningExecutable();
        if (!exe) return Fail(Wrap("failed to determine binary path", exe.error()));
        path = *exe;
    }
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return Fail(Wrap("failed to resolve binary path", util::SysError("realpath", path, errno)));
    std::string out(real);
    ::free(real);
    return out;
}

// Starts the daemon again after the update, with whatever is at `path`:
// through the user service when that ran it, else as a process of its own.
void RestartDaemon(Command& cmd, const std::string& path, service::Manager* userService) {
    if (auto s = userService ? userService->Start() : startDaemon(path); !s) {
        cmd.Out() << fmt::format("Warning: failed to restart daemon: {}\n", s.error());
        cmd.Out() << "Please restart the daemon manually with: ruvo daemon start\n";
        return;
    }
    cmd.Out() << "Daemon restarted.\n";
}

}  // namespace

Result<std::string> resolveReleasesURL() {
    if (std::string env = config::Getenv("RUVO_RELEASES_URL"); !env.empty()) return env;
    const std::string path = config::ConfigPath();
    if (path.empty()) return config::DefaultReleasesURL();
    auto cfg = config::LoadConfigFrom(path);
    if (!cfg) return Fail(Wrap("failed to resolve releases URL", cfg.error()));
    return cfg->ReleasesURL.empty() ? config::DefaultReleasesURL() : cfg->ReleasesURL;
}

std::shared_ptr<service::Manager> activeUserService(const UpdateCmdOptions& options) {
    auto manager = getServiceManager(ServiceCmdOptions{options.ServiceManager});
    if (!manager) return nullptr;
    auto status = (*manager)->Status();
    if (!status || *status != service::Status::Running) return nullptr;
    return *manager;
}

std::shared_ptr<ipc::IPCExecutor> getUpdateIPCExecutor(const UpdateCmdOptions& options) {
    if (options.IPCExecutor) return options.IPCExecutor;
    const std::string socket = config::DefaultSocketPath();
    if (socket.empty()) return nullptr;
    return ipc::NewClient(socket);
}

Result<bool> stopDaemonIfRunning(Command& cmd, const UpdateCmdOptions& options) {
    auto exec = getUpdateIPCExecutor(options);
    if (!exec) return false;
    const auto ctx = util::Context::Background();
    auto status = exec->Execute(ctx, ipc::kCmdDaemonStatus, "");
    if (!status) {
        if (ipc::IsDaemonNotRunning(status.error())) return false;
        return Fail(Wrap("failed to determine daemon status", status.error()));
    }
    cmd.Out() << "Stopping daemon...\n";
    if (auto r = exec->Execute(ctx, ipc::kCmdDaemonStop, ""); !r) return Fail(Wrap("failed to stop daemon", r.error()));
    // The daemon answers before it has stopped; a daemon started before the
    // old one let go of its socket and mount would find it still there.
    const auto deadline = util::Clock::now() + kDaemonStopWait;
    for (;;) {
        auto r = exec->Execute(ctx, ipc::kCmdDaemonStatus, "");
        if (!r && ipc::IsDaemonNotRunning(r.error())) return true;
        if (util::Clock::now() >= deadline) {
            return Fail(Errorf("failed to stop daemon: still running after {}", util::FormatDuration(kDaemonStopWait)));
        }
        ctx.WaitFor(std::chrono::milliseconds(100));
    }
}

Status verifyBinary(const util::Context& ctx, const std::string& path) {
    util::RunOptions ro;
    ro.DiscardStderr = true;
    auto outcome = util::RunCommandOutcome(ctx.WithTimeout(kVerifyTimeout), path, {"version"}, ro);
    if (!outcome) return Fail(Wrap("failed to execute new binary", outcome.error()));
    if (!outcome->Success()) return Fail(Wrap("failed to execute new binary", Error(outcome->Describe())));
    if (outcome->Output.find("ruvo version") == std::string::npos) {
        std::string out = outcome->Output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
        return Fail(Errorf("unexpected output from new binary: {}", out));
    }
    return Ok();
}

Status startDaemon(const std::string& path) { return updater::StartDetached(path, {"daemon", "start"}); }

namespace {

// Writes progress at once: the steps after it may take a while.
void progress(Command& cmd, const std::string& text) {
    cmd.Out() << text;
    cmd.Out().flush();
}

// The releases URL of the options or the settings, checked.
Result<std::string> releasesBase(const UpdateCmdOptions& opts) {
    std::string base = opts.ReleasesURL;
    if (base.empty()) {
        auto r = resolveReleasesURL();
        if (!r) return Fail(r.error());
        base = *r;
    }
    if (auto s = util::CheckURL(base); !s) return Fail(Wrap("failed to resolve releases URL", s.error()));
    return base;
}

// The release to install: `targetVersion` when given, else what the releases
// say is the latest.
Result<updater::UpdateInfo> findRelease(Command& cmd, const util::Context& ctx, const std::string& base,
                                        const std::string& current, const std::string& targetVersion,
                                        const std::shared_ptr<util::HttpClient>& http) {
    updater::UpdateInfo info;
    if (!targetVersion.empty()) {
        info.LatestVersion = StripV(targetVersion);
        info.HasUpdate = true;
        if (auto s = updater::ValidateVersion(info.LatestVersion); !s) {
            return Fail(Wrap("invalid --target-version", s.error()));
        }
        progress(cmd, fmt::format("Target version: v{}\n", info.LatestVersion));
        return info;
    }
    updater::Updater checker(base, current, "", updater::CurrentPlatform(), http);
    auto r = checker.CheckForUpdate(ctx);
    if (!r) return Fail(Wrap("failed to check for updates", r.error()));
    return *r;
}

// The daemon the update stopped, to be started again afterwards.
struct StoppedDaemon {
    bool WasRunning = false;
    std::shared_ptr<service::Manager> UserService;  // set when the user service runs it
};

// Stops the daemon before the executable is replaced. A daemon run by the
// user service is stopped through it: the service restarts a daemon that
// ends behind its back, and that one would then find the restarted daemon
// holding the socket, fail, and be restarted again and again.
Result<StoppedDaemon> stopDaemonForUpdate(Command& cmd, const UpdateCmdOptions& opts) {
    StoppedDaemon stopped;
    if (opts.SkipDaemonRestart) return stopped;
    stopped.UserService = activeUserService(opts);
    if (stopped.UserService) {
        progress(cmd, "Stopping daemon...\n");
        if (auto s = stopped.UserService->Stop(); !s) return Fail(Wrap("failed to stop daemon", s.error()));
        stopped.WasRunning = true;
    }
    // Also a daemon started by hand next to the service.
    auto r = stopDaemonIfRunning(cmd, opts);
    if (!r) return Fail(r.error());
    stopped.WasRunning = stopped.WasRunning || *r;
    return stopped;
}

// Replaces the executable with `newBinary` and runs it once; a new one that
// does not run is rolled back. The stopped daemon is started again with
// whichever executable is in place at the end.
Status installVerified(Command& cmd, const util::Context& ctx, updater::Updater& u, const std::string& binary,
                       const std::string& newBinary, const StoppedDaemon& stopped, const std::string& version) {
    progress(cmd, "Installing...\n");
    if (auto s = u.Apply(newBinary); !s) {
        // The old executable is still in place: bring its daemon back.
        if (stopped.WasRunning) {
            progress(cmd, "Restarting daemon...\n");
            RestartDaemon(cmd, binary, stopped.UserService.get());
        }
        return Fail(Wrap("installation failed", s.error()));
    }

    if (auto s = verifyBinary(ctx, binary); !s) {
        progress(cmd, fmt::format("Verification failed: {}\n", s.error()));
        progress(cmd, "Rolling back to previous version...\n");
        if (auto rb = u.Rollback(); !rb) {
            return Fail(Errorf("rollback failed: {} (original error: {})", rb.error(), s.error()));
        }
        if (stopped.WasRunning) {
            progress(cmd, "Restarting daemon with the previous version...\n");
            RestartDaemon(cmd, binary, stopped.UserService.get());
        }
        return Fail(Wrap("update aborted: new binary verification failed", s.error()));
    }

    u.CleanupBackup();
    progress(cmd, fmt::format("Updated to v{}.\n", version));
    if (stopped.WasRunning) {
        progress(cmd, "Restarting daemon...\n");
        RestartDaemon(cmd, binary, stopped.UserService.get());
    }
    return Ok();
}

}  // namespace

Status runUpdate(Command& cmd, const UpdateCmdOptions& opts, bool check, bool force, const std::string& targetVersion) {
    const std::string current = StripV(opts.CurrentVersion.empty() ? kVersion : opts.CurrentVersion);
    if (current == "dev") {
        return Fail(Errorf(
            "cannot update a development build; build it again from source with 'cmake --build build', or install a "
            "release from {}",
            updater::kHomePage));
    }
    auto base = releasesBase(opts);
    if (!base) return Fail(base.error());

    progress(cmd, fmt::format("Current version: v{}\n", current));
    progress(cmd, "Checking for updates...\n");
    const auto ctx = util::Context::Background();
    const auto http = opts.HTTPClient ? opts.HTTPClient : std::shared_ptr<util::HttpClient>(util::NewHttpClient());
    auto info = findRelease(cmd, ctx, *base, current, targetVersion, http);
    if (!info) return Fail(info.error());

    if (!info->HasUpdate) {
        if (!force) {
            progress(cmd, fmt::format("Already up to date (v{}).\n", current));
            return Ok();
        }
        progress(cmd, fmt::format("Already on v{}, but --force was specified.\n", current));
    } else {
        progress(cmd, fmt::format("New version available: v{}\n", info->LatestVersion));
    }
    if (check) return Ok();

    auto binary = ResolveBinaryPath(opts);
    if (!binary) return Fail(binary.error());
    updater::Updater u(*base, current, *binary, updater::CurrentPlatform(), http);

    progress(cmd, "Downloading...\n");
    auto tmp = TempDir::Create();
    if (!tmp) return Fail(Wrap("failed to create temp directory", tmp.error()));
    auto newBinary = u.Download(ctx, *info, (*tmp)->path());
    if (!newBinary) return Fail(Wrap("download failed", newBinary.error()));
    progress(cmd, "Download complete. Checksum verified.\n");

    // Refuse an unwritable directory before the daemon is stopped.
    if (auto s = u.CheckWritable(); !s) return Fail(Wrap("installation failed", s.error()));
    auto stopped = stopDaemonForUpdate(cmd, opts);
    if (!stopped) return Fail(stopped.error());
    return installVerified(cmd, ctx, u, *binary, *newBinary, *stopped, info->LatestVersion);
}

std::unique_ptr<Command> newUpdateCmd(std::shared_ptr<UpdateCmdOptions> options) {
    if (!options) options = std::make_shared<UpdateCmdOptions>();
    auto cmd = std::make_unique<Command>("update", "Update ruvo to the latest version");
    cmd->LongHelp =
        "Check for a newer release of ruvo, download it, verify its checksum and replace the installed "
        "executable.\n\nA running daemon is stopped before the executable is replaced and started again "
        "afterwards. If the new executable does not run, the previous one is restored.";
    cmd->Example =
        "  # Check for a newer release without installing it\n  ruvo update --check\n\n"
        "  # Install a specific release\n  ruvo update --target-version 1.2.0";
    cmd->Annotations["skipInitCheck"] = "true";
    cmd->Args = ArgsRule::NoArgs();
    struct Flags {
        bool Check = false;
        bool Force = false;
        std::string Target;
    };
    auto flags = std::make_shared<Flags>();
    cmd->BoolFlag("check", 0, "Check for updates without installing", &flags->Check);
    cmd->BoolFlag("force", 0, "Force update even if already on the latest version", &flags->Force);
    cmd->StringFlag("target-version", 0, "Update to a specific version", &flags->Target);
    cmd->Run = [options, flags](Command& c, const std::vector<std::string>&) {
        return runUpdate(c, *options, flags->Check, flags->Force, flags->Target);
    };
    return cmd;
}

}  // namespace ruvo::cli
