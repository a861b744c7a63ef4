/*
 * Runs the checks behind `ruvo doctor` and prints them as one report. runDoctorChecks loads
 * config.yaml, profiles.yaml and projects.yaml, then calls the Check functions in a fixed order;
 * each appends OK or WARN rows (name, detail, guide) to one shared vector, and a check runs only
 * when the files it reads have loaded. The daemon check's first row also decides how the FUSE
 * mount check reads the mount table. runDoctor turns the rows into a table and fails when any row
 * is a WARN. GitHubDiagnoser puts github::ProfileDiagnoser behind the ProfileDiagnoser interface,
 * which CheckProfileAuth looks up by provider name.
 */
#include "cli/doctor_cmd.hpp"

#include <sys/stat.h>

#include <ostream>

#include <fmt/format.h>

#include "cli/output_flags.hpp"
#include "config/paths.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "config/token_store.hpp"
#include "daemon/mount_attempts.hpp"
#include "fuse/mount_manager.hpp"
#include "github/client.hpp"
#include "github/credentials.hpp"
#include "github/device_flow.hpp"
#include "ipc/message.hpp"
#include "output/formatter.hpp"
#include "util/bytesize.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace ruvo::cli {

namespace {

// Guides used by several checks, so the same problem always gets the same advice.
constexpr const char* kCredentialsGuide = "Verify the credentials are valid and have required permissions.";
constexpr const char* kReauthoriseGuide = "Re-authorise with 'ruvo profile add' or 'ruvo init'.";
constexpr const char* kReregisterGuide = "Re-register the project with 'ruvo register'.";

// The GitHub diagnoser behind the interface.
class GitHubDiagnoser : public ProfileDiagnoser {
public:
    std::vector<core::DiagnosticResult> ValidateProfile(const config::Profile& profile) const override {
        return impl_.ValidateProfile(profile);
    }
    // On success the result is wrapped in an engaged optional, so a profile checked through this
    // adapter never reaches the "returned no result" warning in CheckProfileAuth.
    Result<std::optional<core::ConnectivityResult>> CheckConnectivity(
        const util::Context& ctx, const std::string& profileName, const config::Profile& profile,
        std::shared_ptr<core::TokenStore> tokenStore) const override {
        auto r = impl_.CheckConnectivity(ctx, profileName, profile, std::move(tokenStore));
        if (!r) return Fail(r.error());
        return std::optional<core::ConnectivityResult>(*r);
    }

private:
    github::ProfileDiagnoser impl_;
};

// The braces fill OK, name, detail and guide in that order; a passing row never has a guide.
CheckResult Pass(std::string name, std::string detail = "") { return {true, std::move(name), std::move(detail), ""}; }
CheckResult Warn(std::string name, std::string detail, std::string guide) {
    return {false, std::move(name), std::move(detail), std::move(guide)};
}

// A configuration file that exists but cannot be used. A missing file loads
// as the defaults, so this one holds something: the guide sends the user to
// the line at fault, never to a command that would replace the file.
CheckResult FileWarn(const std::string& name, const std::string& path, const Error& err) {
    // The path in the guide is the one the load read: the explicit option when given, else the
    // standard location, as chosen in runDoctorChecks.
    return Warn(name, fmt::format("failed to load: {}", err.message()),
                fmt::format("Correct {} at the line the error names (nothing else is changed); then run 'ruvo "
                            "doctor' again.",
                            path));
}

// The guide for a failed call to GitHub, by what went wrong.
std::string GitHubFailureGuide(const Error& err) {
    // The first matching kind wins; unauthorised errors get the re-authorise guide, and any
    // unlisted kind falls back to checking the credentials.
    if (err.Is(github::ErrUnreachable)) {
        return "Check the network connection, and RUVO_GITHUB_API_URL if it is set.";
    }
    if (err.Is(github::ErrRateLimited)) return "Wait until GitHub's rate limit resets, then run 'ruvo doctor' again.";
    if (err.Is(github::ErrUnauthorized)) return kReauthoriseGuide;
    return kCredentialsGuide;
}

// A status query of `path`, following links.
bool Exists(const std::string& path) {
    // Because stat follows links, a symlink whose target is gone counts as missing.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void CheckProfileDefaults(const config::ProfilesConfig& profiles, std::vector<CheckResult>& out) {
    // Exactly one row: a warning for an unset default, a warning for a default naming no profile,
    // else a pass.
    if (profiles.DefaultProfile.empty()) {
        out.push_back(Warn("default_profile", "default_profile is not set",
                           "Set default_profile in profiles.yaml or run 'ruvo init'."));
    } else if (!profiles.GetProfile(profiles.DefaultProfile).second) {
        out.push_back(
            Warn("default_profile",
                 fmt::format("profile {} referenced by default_profile does not exist", Quote(profiles.DefaultProfile)),
                 "Add the profile or update default_profile in profiles.yaml."));
    } else {
        out.push_back(Pass("default_profile"));
    }
}

void CheckProfileAuth(const DoctorCmdOptions& opts, const config::ProfilesConfig& profiles,
                      std::vector<CheckResult>& out) {
    // An injected map replaces the defaults entirely, so a provider missing from it gets the "no
    // diagnoser" warning.
    const auto diagnosers = opts.Diagnosers ? *opts.Diagnosers : defaultDiagnosers();
    // The token store is created at most once, on the first profile that passes validation, and
    // then shared by every later profile.
    std::shared_ptr<core::TokenStore> store = opts.TokenStore;
    for (const auto& [name, profile] : profiles.Profiles) {  // sorted by name
        // A profile with no provider is treated as a GitHub profile.
        const std::string provider = profile.Provider.empty() ? "github" : profile.Provider;
        auto it = diagnosers.find(provider);
        if (it == diagnosers.end() || !it->second) {
            out.push_back(Warn(fmt::format("profile {}", Quote(name)),
                               fmt::format("no diagnoser available for provider {}", Quote(provider)),
                               fmt::format("Provider {} is not supported.", Quote(provider))));
            continue;
        }
        bool valid = true;
        // Each validation line becomes its own row, named after the profile and the line, e.g.
        // `profile "work" token`.
        for (const auto& v : it->second->ValidateProfile(profile)) {
            const std::string lineName = fmt::format("profile {} {}", Quote(name), v.Name);
            if (v.OK) {
                out.push_back(Pass(lineName));
            } else {
                valid = false;
                out.push_back(Warn(lineName, v.Detail, v.Guide));
            }
        }
        // A profile with any failed validation line gets no connectivity call, so a broken entry
        // is not also reported as a network failure.
        if (!valid) continue;
        if (!store) store = config::NewCoreTokenStore();
        const std::string apiName = fmt::format("profile {} API", Quote(name));
        // Four outcomes follow: an error (warning), no result (warning), a result with an
        // Unchecked reason (pass, reason as detail) and a full result (pass naming the user).
        auto r = it->second->CheckConnectivity(util::Context::Background(), name, profile, store);
        if (!r) {
            // A device_flow profile without a usable stored token needs the
            // user at a browser, which a check never starts.
            const bool reauthorise = r.error().Is(github::ErrNoUsableToken);
            out.push_back(Warn(apiName, fmt::format("connectivity check failed: {}", r.error().message()),
                               reauthorise ? kReauthoriseGuide : GitHubFailureGuide(r.error())));
        } else if (!*r) {
            out.push_back(Warn(apiName, "connectivity check returned no result", kCredentialsGuide));
        } else if (!(*r)->Unchecked.empty()) {
            out.push_back(Pass(apiName + " (not checked)", (*r)->Unchecked));
        } else {
            out.push_back(Pass(fmt::format("profile {} API (user: {})", Quote(name), (*r)->Username)));
        }
    }
}

void CheckProjectPaths(const config::Projects& projects, std::vector<CheckResult>& out) {
    // Every project yields a realPath row and a symlink row, plus a third only when its
    // unknown_profile flag is set.
    for (const auto& [name, p] : projects.ListProjects()) {
        const std::string q = Quote(name);
        const std::string real = fmt::format("project {} realPath", q);
        if (p.RealPath.empty()) {
            out.push_back(Warn(real, "realPath is not set", kReregisterGuide));
        } else if (!Exists(p.RealPath)) {
            out.push_back(Warn(real, "path does not exist: " + p.RealPath,
                               "Check if the directory exists or re-register the project."));
        } else {
            out.push_back(Pass(real));
        }
        const std::string link = fmt::format("project {} symlink", q);
        if (p.Symlink.empty()) {
            out.push_back(Warn(link, "symlink is not set", kReregisterGuide));
        } else if (!Exists(p.Symlink)) {
            out.push_back(Warn(link, "path does not exist: " + p.Symlink, kReregisterGuide));
        } else {
            out.push_back(Pass(link));
        }
        if (p.UnknownProfile) {
            out.push_back(Warn(fmt::format("project {} unknown_profile", q),
                               "project has unknown_profile flag set (previously associated profile was deleted)",
                               "Re-register the project with a valid profile using 'ruvo register --profile=<name>'."));
        }
    }
}

void CheckProjectProfiles(const config::Projects& projects, const config::ProfilesConfig& profiles,
                          std::vector<CheckResult>& out) {
    for (const auto& [name, p] : projects.ListProjects()) {
        for (const auto& ref : p.Profiles) {
            // One warning per missing reference, so a project naming two missing profiles gets two
            // rows with the same name.
            if (profiles.GetProfile(ref).second) continue;
            out.push_back(Warn(fmt::format("project {} profile reference", Quote(name)),
                               fmt::format("references non-existent profile {}", Quote(ref)),
                               fmt::format("Add profile {} or update the project's profile list.", Quote(ref))));
        }
    }
}

void CheckShadowStore(const config::Config& cfg, std::vector<CheckResult>& out) {
    const std::string name = "mount_path (shadow store)";
    if (cfg.MountPath.empty()) {
        out.push_back(Warn(name, "mount_path is not configured", "Set mount_path in config.yaml."));
        return;
    }
    struct stat st {};
    // A missing directory is still a warning even though the daemon creates it, so a mistyped path
    // shows up before the daemon runs.
    if (::stat(cfg.MountPath.c_str(), &st) != 0) {
        out.push_back(Warn(name, "directory does not exist: " + cfg.MountPath,
                           "The directory will be created automatically when the daemon starts."));
    } else if (!S_ISDIR(st.st_mode)) {
        out.push_back(
            Warn(name, "not a directory: " + cfg.MountPath, "Remove the file and set mount_path to a directory path."));
    } else {
        out.push_back(Pass(name));
    }
}

void CheckPollingConfig(const config::Config& cfg, const config::Projects& projects, std::vector<CheckResult>& out) {
    // Resolving with no project settings gives the global setting alone; when it is off, a single
    // pass row is written and projects are not examined.
    if (!config::ResolvePollingConfig(std::nullopt, cfg.Polling).IsEnabled()) {
        out.push_back(Pass("polling (globally disabled)"));
        return;
    }
    out.push_back(Pass("polling config"));
    for (const auto& [name, p] : projects.ListProjects()) {
        // Each project's own settings are merged over the global ones; a project whose merged
        // polling is off is skipped, and interval and threshold are checked separately, so one
        // project can get two warnings.
        const config::PollingConfig merged = config::ResolvePollingConfig(p.Polling, cfg.Polling);
        if (!merged.IsEnabled()) continue;
        const std::string line = fmt::format("project {} polling", Quote(name));
        if (merged.Interval.Value.count() <= 0) {
            out.push_back(Warn(line, "polling interval is zero or negative", "Set a positive polling interval."));
        }
        if (merged.ActivityThreshold.Value.count() <= 0) {
            out.push_back(Warn(line, "activity threshold is zero or negative", "Set a positive activity threshold."));
        }
    }
}

// One WARN line per project whose last poll failed, with a guide that fits
// the reason.
void CheckProjectSync(const std::vector<ipc::ProjectSyncStatus>& sync, const config::Projects* projects,
                      std::vector<CheckResult>& out) {
    for (const auto& p : sync) {
        // Projects in any other state produce no row.
        if (p.State != "failing") continue;
        const std::string q = Quote(p.Project);
        std::string repository = "its repository";
        std::string profile;
        // The pointer is null when projects.yaml failed to load; the guides then fall back to "its
        // repository" and "of the project".
        if (projects != nullptr) {
            if (auto [project, found] = projects->GetProject(p.Project); found) {
                repository = project.Repository;
                // Only the first effective profile is named in the unauthorised guide.
                if (auto profiles = project.GetEffectiveProfiles(); !profiles.empty()) profile = profiles.front();
            }
        }
        std::string guide;
        if (p.ErrorKind == "not_found") {
            guide = fmt::format(
                "Check the repository of project {} ({}) in projects.yaml and the GitHub remote of its working "
                "tree; re-register the project if the repository moved or was renamed.",
                q, repository);
        } else if (p.ErrorKind == "unauthorized") {
            guide = fmt::format(
                "Re-authorise profile {}: correct its token in profiles.yaml, or add a profile with 'ruvo profile "
                "add' and re-register the project with 'ruvo register --profile=<name>'.",
                profile.empty() ? std::string("of the project") : Quote(profile));
        } else if (p.ErrorKind == "unreachable") {
            guide = "Check the network connection, and RUVO_GITHUB_API_URL if it is set; polling retries on its own.";
        } else if (p.ErrorKind == "rate_limited") {
            guide = "Polling resumes on its own once GitHub's rate limit resets (the detail says when).";
        } else {
            // Unrecognised error kinds send the user to the daemon log and a manual refresh of
            // that project.
            guide = fmt::format("Check the daemon log for details, then run 'ruvo project refresh {}'.", p.Project);
        }
        out.push_back(Warn(fmt::format("project {} sync", q), p.LastError, guide));
    }
}

void CheckDaemonStatus(const DoctorCmdOptions& opts, const config::Projects* projects, std::vector<CheckResult>& out) {
    // An injected executor is used as is and skips the socket lookup; otherwise a new client is
    // made for the given or default socket.
    std::shared_ptr<ipc::IPCExecutor> exec = opts.IPCExecutor;
    if (!exec) {
        const std::string socket = opts.SocketPath.empty() ? config::DefaultSocketPath() : opts.SocketPath;
        if (socket.empty()) {
            out.push_back(Warn("daemon", "cannot determine socket path", "Ensure HOME directory is set."));
            return;
        }
        exec = ipc::NewClient(socket);
    }
    // Every path below appends at least one row, and only the success path makes the first one a
    // pass; runDoctorChecks relies on this to tell whether the daemon runs.
    auto answer = exec->Execute(util::Context::Background(), ipc::kCmdDaemonStatus, "");
    if (!answer) {
        if (ipc::IsDaemonNotRunning(answer.error())) {
            out.push_back(Warn("daemon", "daemon is not running", "Start the daemon with 'ruvo daemon start'."));
        } else {
            out.push_back(Warn("daemon", fmt::format("failed to check daemon status: {}", answer.error().message()),
                               "Restart the daemon with 'ruvo daemon restart'."));
        }
        return;
    }
    auto status = ipc::DaemonStatusPayload::FromJSON(answer->Payload);
    // A failed parse returns before the cache and sync rows, since nothing in the payload can be
    // trusted.
    if (!status) {
        out.push_back(Warn("daemon", fmt::format("failed to parse daemon status: {}", status.error().message()), ""));
        return;
    }
    out.push_back(Pass(fmt::format("daemon ({}, uptime: {}s, projects: {})", status->Paused ? "paused" : "running",
                                   status->UptimeSeconds, status->ProjectCount)));
    std::string cache = fmt::format("loaded projects: {}, size: {}", status->CacheLoadedProjects,
                                    util::formatByteSize(status->CacheTotalSize));
    // A limit of zero or below is shown as unlimited.
    cache += status->CacheMemoryLimit <= 0 ? ", limit: unlimited"
                                           : ", limit: " + util::formatByteSize(status->CacheMemoryLimit);
    out.push_back(Pass("cache", cache));
    // Per-project sync rows appear only when the daemon sends its project list.
    if (status->Projects) CheckProjectSync(*status->Projects, projects, out);
    // The daemon keeps serving what it has stored when its polling set-up
    // failed; the reason names the project at fault.
    if (!status->PollingError.empty()) {
        out.push_back(Warn("polling", status->PollingError,
                           "Polling is off for every project; the stored issues are still served. Fix the named "
                           "project's credentials or profile ('ruvo profile add', 'ruvo init'), then run 'ruvo "
                           "daemon restart'."));
    }
}

void CheckFUSEMount(const DoctorCmdOptions& opts, const config::Config& cfg, bool daemonRunning,
                    std::vector<CheckResult>& out) {
    // With no mount_path there is nothing to look up; CheckShadowStore has already warned about
    // it.
    if (cfg.MountPath.empty()) return;
    // The daemon mounts where a linked mount_path leads.
    const std::string mountPath = fuse::ResolveMountPath(cfg.MountPath);
    // An injected MountRegistered replaces the mount table lookup.
    const bool registered = opts.MountRegistered ? opts.MountRegistered(mountPath) : fuse::IsMountRegistered(mountPath);
    // Of the four combinations, a stopped daemon with nothing registered is the healthy case and
    // writes no row.
    if (daemonRunning && registered) {
        out.push_back(Pass("FUSE mount"));
    } else if (daemonRunning) {
        out.push_back(Warn("FUSE mount", "the daemon is running but nothing is mounted at " + mountPath,
                           "Restart the daemon with 'ruvo daemon restart' and check the daemon log for the reason."));
    } else if (registered) {
        out.push_back(Warn("FUSE mount", "a mount from a previous run is still registered at " + mountPath,
                           fuse::StaleMountGuide(mountPath)));
    }
}

void CheckMountAttempts(const DoctorCmdOptions& opts, std::vector<CheckResult>& out) {
    std::string path = opts.MountAttemptsPath;
    if (path.empty()) {
        const std::string base = config::BasePath();
        // Without a base path there is no record to read, and the check stays silent.
        if (base.empty()) return;
        path = daemon::MountAttemptsPath(base);
    }
    auto record = daemon::ReadMountAttempts(path);
    // A missing or unreadable record and a record with no consecutive failures both write no row.
    if (!record || record->ConsecutiveFailures <= 0) return;
    std::string detail = fmt::format("{} consecutive mount failures", record->ConsecutiveFailures);
    // The time and the reason are appended only when the record holds them.
    if (!record->LastFailureAt.IsZero()) detail += ", last at " + util::FormatRFC3339(record->LastFailureAt);
    if (!record->LastReason.empty()) detail += ": " + record->LastReason;
    out.push_back(Warn("FUSE mount attempts", detail,
                       "Check that the FUSE backend is available, then run 'ruvo daemon restart'."));
}

}  // namespace

std::map<std::string, std::shared_ptr<ProfileDiagnoser>> defaultDiagnosers() {
    return {{"github", std::make_shared<GitHubDiagnoser>()}};
}

// Each of the three files gets a row first, whether or not it loaded, so a load failure is
// reported even when it disables later checks.
std::vector<CheckResult> runDoctorChecks(const DoctorCmdOptions& opts) {
    std::vector<CheckResult> out;
    auto cfg = opts.ConfigPath.empty() ? config::LoadConfig() : config::LoadConfigFrom(opts.ConfigPath);
    out.push_back(
        cfg ? Pass("config.yaml")
            : FileWarn("config.yaml", opts.ConfigPath.empty() ? config::ConfigPath() : opts.ConfigPath, cfg.error()));
    auto profiles = opts.ProfilesPath.empty() ? config::LoadProfiles() : config::LoadProfilesFrom(opts.ProfilesPath);
    out.push_back(profiles ? Pass("profiles.yaml")
                           : FileWarn("profiles.yaml",
                                      opts.ProfilesPath.empty() ? config::ProfilesPath() : opts.ProfilesPath,
                                      profiles.error()));
    auto projects = opts.ProjectsPath.empty() ? config::LoadProjects() : config::LoadProjectsFrom(opts.ProjectsPath);
    out.push_back(projects ? Pass("projects.yaml")
                           : FileWarn("projects.yaml",
                                      opts.ProjectsPath.empty() ? config::ProjectsPath() : opts.ProjectsPath,
                                      projects.error()));

    // Checks needing profiles run only when profiles.yaml loaded; project checks need both
    // projects.yaml and profiles.yaml.
    if (profiles) {
        CheckProfileDefaults(*profiles, out);
        CheckProfileAuth(opts, *profiles, out);
    }
    if (projects && profiles) {
        CheckProjectPaths(*projects, out);
        CheckProjectProfiles(*projects, *profiles, out);
    }
    if (cfg) CheckShadowStore(*cfg, out);
    if (cfg && projects) CheckPollingConfig(*cfg, *projects, out);
    // Remembering the size before the daemon check lets the next line find that check's first row,
    // e.g. with 12 rows so far the daemon row is out[12].
    const size_t daemonFirst = out.size();
    // A null projects pointer is passed when projects.yaml failed, so the sync guides fall back to
    // generic wording.
    CheckDaemonStatus(opts, projects ? &*projects : nullptr, out);
    const bool daemonRunning = out.size() > daemonFirst && out[daemonFirst].OK;
    if (cfg) CheckFUSEMount(opts, *cfg, daemonRunning, out);
    // This check runs even when no file loaded, since it reads its own record.
    CheckMountAttempts(opts, out);
    return out;
}

Status runDoctor(Command& cmd, const DoctorCmdOptions& opts, const std::string& format) {
    const std::vector<CheckResult> results = runDoctorChecks(opts);
    std::vector<output::Row> rows;
    int issues = 0;
    for (const auto& r : results) {
        // Every row that is not OK counts as one issue, whatever the check.
        if (!r.OK) ++issues;
        rows.push_back({r.OK ? "OK" : "WARN", r.Name, r.Detail, r.Guide});
    }
    std::ostream& out = cmd.Out();
    out << output::NewFormatter(format)->Format({"STATUS", "NAME", "DETAIL", "GUIDE"}, rows);
    // JSON output gets no summary line after the formatter's result.
    if (format != "json") {
        out << "\n";
        if (issues > 0) {
            out << fmt::format("Found {} issue(s).\n", issues);
        } else {
            out << "All checks passed.\n";
        }
    }
    // Any warning makes the command fail, so scripts can test the exit status.
    if (issues > 0) return Fail("doctor found issues");
    return Ok();
}

std::unique_ptr<Command> newDoctorCmd(std::shared_ptr<DoctorCmdOptions> options) {
    // A null options pointer means all defaults: standard files, default socket and real
    // diagnosers.
    if (!options) options = std::make_shared<DoctorCmdOptions>();
    auto cmd = std::make_unique<Command>("doctor", "Check ruvo status and diagnose problems");
    cmd->Args = ArgsRule::NoArgs();
    // The flags are held by shared pointer so the lambda reads the values parsed into them when it
    // runs.
    auto flags = std::make_shared<OutputFlags>();
    flags->Register(*cmd);
    cmd->Run = [options, flags](Command& c, const std::vector<std::string>&) {
        Status s = runDoctor(c, *options, flags->FormatName());
        // The failed checks are the report; the error only sets the exit
        // status. (Flag errors come before this and are still printed.)
        if (!s) c.SilenceErrors = true;
        return s;
    };
    return cmd;
}

}  // namespace ruvo::cli
