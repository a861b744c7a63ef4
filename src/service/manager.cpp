/*
 * Builds the service definition for the home directory in use and wraps the systemd user-service
 * layer in a Manager. NewManager runs BuildConfig, which resolves the executable and an absolute
 * home, derives the label with DeriveServiceLabel and sets RUVO_HOME only for a non-default home.
 * It then hands that Config and a CommandRunner to SystemdUserService. ServiceManager forwards
 * each call to that platform object and prefixes any error with the action that failed.
 */
#include "service/manager.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "config/paths.hpp"
#include "service/systemd.hpp"
#include "util/file.hpp"
#include "util/sha256.hpp"

namespace ruvo::service {

namespace {

class ExecRunner : public CommandRunner {
public:
    Result<util::CommandOutcome> Run(const util::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) override {
        return util::RunCommandOutcome(ctx, program, args, util::RunOptions{});
    }
};

class ServiceManager : public Manager {
public:
    explicit ServiceManager(std::unique_ptr<SystemdUserService> platform) : platform_(std::move(platform)) {}

    ruvo::Status Install() override {
        if (auto s = platform_->Install(); !s) return Fail(Wrap("failed to install service", s.error()));
        return Ok();
    }
    ruvo::Status Uninstall() override {
        if (auto s = platform_->Uninstall(); !s) return Fail(Wrap("failed to uninstall service", s.error()));
        return Ok();
    }
    Result<service::Status> Status() override {
        auto s = platform_->Status();
        if (!s) return Fail(Wrap("failed to get service status", s.error()));
        return *s;
    }
    ruvo::Status Start() override {
        if (auto s = platform_->Start(); !s) return Fail(Wrap("failed to start service", s.error()));
        return Ok();
    }
    ruvo::Status Stop() override {
        if (auto s = platform_->Stop(); !s) return Fail(Wrap("failed to stop service", s.error()));
        return Ok();
    }

private:
    std::unique_ptr<SystemdUserService> platform_;
};

// Characters systemd accepts in a unit name (besides the escape backslash,
// which a label never needs).
bool ValidUnitLabel(std::string_view label) {
    // An empty label or one longer than 200 characters is refused, which sends DeriveServiceLabel
    // to the digest form.
    if (label.empty() || label.size() > 200) return false;
    for (unsigned char c : label) {
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':') return false;
    }
    return true;
}

}  // namespace

std::string_view String(Status status) {
    switch (status) {
        case Status::Running: return "running";
        case Status::Stopped: return "stopped";
        case Status::NotInstalled: return "not installed";
        case Status::Failed: return "failed";
        case Status::Unknown: break;
    }
    return "unknown";
}

std::shared_ptr<CommandRunner> NewCommandRunner() { return std::make_shared<ExecRunner>(); }

std::string DeriveServiceLabel(std::string_view home, std::string_view defaultHome) {
    // An empty home means the default home is in use.
    if (home.empty() || home == defaultHome) return "ruvo";
    std::string_view base = home;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    // The size check keeps a bare "/" from turning into an empty base.
    if (const auto slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
        base.remove_prefix(slash + 1);
    }
    constexpr std::string_view kPrefix = ".ruvo-";
    // The strict comparison means a directory named exactly ".ruvo-" has no rest and gets the
    // digest label.
    if (base.size() > kPrefix.size() && base.starts_with(kPrefix)) {
        // A name systemd would not take as a unit name gets the digest form.
        const std::string label = "ruvo-" + std::string(base.substr(kPrefix.size()));
        if (ValidUnitLabel(label)) return label;
    } else if (base == ".ruvo") {
        return "ruvo";
    }
    // The digest covers the whole home string as given, not just its base. For example,
    // "/srv/data" gets "ruvo-" plus the first eight hex digits of its SHA-256, and "/srv/data/"
    // gets a different label.
    return "ruvo-" + util::Sha256Hex(home).substr(0, 8);
}

Result<Config> BuildConfig(const ManagerOptions& options) {
    std::string exec = options.ExecutablePath;
    if (exec.empty()) {
        auto p = util::RunningExecutable();
        if (!p) return Fail(Wrap("failed to determine executable path", p.error()));
        exec = *p;
    }
    std::string home = options.HomeDir;
    // Only a relative home is made absolute and cleaned; an absolute one is used exactly as given,
    // trailing slashes included.
    if (!home.empty() && home.front() != '/') {
        std::error_code ec;
        auto abs = std::filesystem::absolute(home, ec);
        if (ec) return Fail(Wrap("failed to resolve RUVO_HOME to absolute path", Error(ec.message())));
        home = util::CleanPath(abs.string());
    }
    const std::string defaultHome = options.DefaultHomeDir.empty() ? config::DefaultBasePath() : options.DefaultHomeDir;

    Config c;
    c.Name = DeriveServiceLabel(home, defaultHome);
    c.DisplayName = c.Name + " daemon";
    c.Description = std::string(kDescription);
    c.Executable = exec;
    c.Arguments = {"daemon", "start"};
    // Logs go to the chosen home, or to the default home when none was given.
    c.LogDirectory = !home.empty() ? home : defaultHome;
    // A default installation's unit carries no Environment line, because the daemon then finds the
    // default home on its own.
    if (!home.empty() && home != defaultHome) c.Environment.emplace_back("RUVO_HOME", home);
    return c;
}

Result<std::shared_ptr<Manager>> NewManager(const ManagerOptions& options) {
    auto c = BuildConfig(options);
    if (!c) return Fail(c.error());
    // A supplied runner takes precedence over the default one.
    auto runner = options.Runner ? options.Runner : NewCommandRunner();
    auto platform = std::make_unique<SystemdUserService>(std::move(*c), std::move(runner), options.CommandTimeout);
    return std::shared_ptr<Manager>(std::make_shared<ServiceManager>(std::move(platform)));
}

}  // namespace ruvo::service
