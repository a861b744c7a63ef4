/*
 * Implements the project commands: listing projects, registering, unregistering by name or by
 * working directory, and asking the daemon to refresh a project. Projects are read from and
 * written to the projects file, at the default location when the path is empty. The
 * directory-based commands first map a directory to a project with findProjectOfDir, which walks
 * upward looking for a .ruvo link and then falls back to each project's RealPath. Unregistering
 * removes only symlinks and refuses anything else at a link path; it then drops either the whole
 * record or one working tree. Refresh goes over IPC: while it waits, it polls daemon status for a
 * progress line on stderr and lets Ctrl-C end the wait without ending the process.
 */
#include "cli/project_cmd.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ostream>

#include <fmt/format.h>

#include "cli/output_flags.hpp"
#include "cli/prompt.hpp"
#include "config/paths.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "ipc/message.hpp"
#include "output/formatter.hpp"
#include "util/file.hpp"

namespace ruvo::cli {

namespace {

// An empty path selects the default projects file. Errors are wrapped with what failed.
Result<config::Projects> LoadProjects(const std::string& path) {
    auto projects = path.empty() ? config::LoadProjects() : config::LoadProjectsFrom(path);
    if (!projects) return Fail(Wrap("failed to load projects", projects.error()));
    return projects;
}

// Same path rule as loading, so a command saves to the file it loaded.
Status SaveProjects(const config::Projects& projects, const std::string& path) {
    auto saved = path.empty() ? config::SaveProjects(projects) : config::SaveProjectsTo(projects, path);
    if (!saved) return Fail(Wrap("failed to save projects", saved.error()));
    return Ok();
}

// Removes the project's link; nothing there is fine, anything but a link is
// refused and left alone.
Status RemoveLink(Command& cmd, const std::string& linkPath) {
    // A project without a recorded link has nothing to remove.
    if (linkPath.empty()) return Ok();
    // A symlink is reported as Symlink here, so only the link itself is removed, never what it
    // points at.
    auto kind = util::LstatKind(linkPath);
    if (!kind) return Fail(Wrap("failed to check symlink", kind.error()));
    if (*kind == util::FileKind::Missing) return Ok();
    // A file or directory sitting at the link path stops the unregister before the record is
    // touched.
    if (*kind != util::FileKind::Symlink) return Fail(fmt::format("{} exists but is not a symlink", linkPath));
    if (auto removed = util::RemoveFile(linkPath); !removed) {
        return Fail(Wrap("failed to remove symlink", removed.error()));
    }
    cmd.Out() << "Symlink removed.\n";
    return Ok();
}

// The links, the record and the report: the steps both unregister commands
// share once the project is known. Every working tree's link goes.
Status Unregister(Command& cmd, config::Projects& projects, const std::string& projectsPath, const std::string& name,
                  const config::Project& project) {
    // Every link is removed before the record. The first link that fails stops the whole
    // unregister and leaves projects.yaml unchanged, though links already removed stay removed.
    for (const auto& link : project.AllSymlinks()) {
        if (auto s = RemoveLink(cmd, link); !s) return s;
    }
    if (auto s = projects.RemoveProject(name); !s) return Fail(Wrap("failed to remove project", s.error()));
    // The record is gone only in memory until this save succeeds.
    if (auto s = SaveProjects(projects, projectsPath); !s) return s;
    cmd.Out() << fmt::format("Project {} unregistered successfully.\n  Repository: {}\n", Quote(name),
                             project.Repository);
    return Ok();
}

// An empty given directory means the process's current directory.
Result<std::string> WorkDir(const std::string& given) {
    if (!given.empty()) return given;
    return CurrentDir();
}

// Unregisters one working tree of a project that has others: only its link
// and its entry go; the project stays for the other trees. When the tree
// was the project's first, the next one takes its place.
Status UnregisterTree(Command& cmd, config::Projects& projects, const std::string& projectsPath,
                      const std::string& name, config::Project project, const std::string& link) {
    // The link goes first; if it cannot be removed, the record stays unchanged.
    if (auto s = RemoveLink(cmd, link); !s) return s;
    auto& extra = project.ExtraSymlinks;
    // If the removed tree held the primary Symlink, the first extra link is promoted.
    // runUnregister calls this only when AllSymlinks() has more than one entry, so the promotion
    // has an extra to take.
    if (project.Symlink == link) {
        project.Symlink = extra.front();
        extra.erase(extra.begin());
    } else {
        // Erase-remove drops every copy of the link from the extra list.
        extra.erase(std::remove(extra.begin(), extra.end(), link), extra.end());
    }
    if (auto s = projects.UpdateProject(name, project); !s) return Fail(Wrap("failed to remove project", s.error()));
    if (auto s = SaveProjects(projects, projectsPath); !s) return s;
    // Counted after the change, e.g. a project with three trees reports "other 2 working tree(s)".
    const size_t others = project.AllSymlinks().size();
    cmd.Out() << fmt::format(
        "Working tree unregistered from project {}.\n  Repository: {}\n  The project stays registered for its "
        "other {} working tree(s).\n",
        Quote(name), project.Repository, others);
    return Ok();
}

// Whether `dir` is `base` or lies below it (texts, no link resolution).
bool IsWithin(const std::string& dir, const std::string& base) {
    // E.g. "/home/a" and "/home/a/b" are within "/home/a", but "/home/ab" only shares the prefix
    // and is not.
    if (base.empty() || !dir.starts_with(base)) return false;
    // When base is "/", the character after it is not a separator, so that case needs its own test
    // to match every absolute dir.
    return dir.size() == base.size() || dir[base.size()] == '/' || base == "/";
}

// An injected executor wins. Otherwise the socket comes from the given path or the default, and an
// empty default means no home directory was found.
Result<std::shared_ptr<ipc::IPCExecutor>> Executor(const std::shared_ptr<ipc::IPCExecutor>& given,
                                                   const std::string& socketPath) {
    if (given) return given;
    const std::string socket = socketPath.empty() ? config::DefaultSocketPath() : socketPath;
    if (socket.empty()) return Fail("failed to determine socket path: home directory not found");
    return std::shared_ptr<ipc::IPCExecutor>(ipc::NewClient(socket));
}

// Set by SIGINT while a refresh waits for the daemon's answer.
volatile std::sig_atomic_t gInterrupted = 0;
// Only sets the flag, which is all a signal handler may safely touch here; the tick reads it.
void OnRefreshInterrupt(int) { gInterrupted = 1; }

// Takes SIGINT for as long as it lives, so that Ctrl-C ends the wait instead
// of the process; the old disposition comes back afterwards.
class InterruptCatcher {
public:
    // The flag is reset so an interrupt from an earlier wait cannot end this one.
    InterruptCatcher() {
        gInterrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = OnRefreshInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the wait wakes up at once
        // installed_ records whether sigaction succeeded, so the destructor restores only a
        // disposition that was actually replaced.
        installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
    }
    ~InterruptCatcher() {
        if (installed_) ::sigaction(SIGINT, &old_, nullptr);
    }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

private:
    // Holds the disposition that was in force before, restored on destruction.
    struct sigaction old_ {};
    bool installed_ = false;
};

// The tick fails with this sentinel, and Refresh recognises it afterwards with Is() to print the
// interrupted message.
const Error kRefreshInterrupted = Error::Sentinel("interrupted");

// One line on a terminal, rewritten in place and wiped at the end.
class ProgressLine {
public:
    ProgressLine(std::ostream& out, bool enabled) : out_(out), enabled_(enabled) {}
    ~ProgressLine() { Clear(); }
    void Show(const std::string& text) {
        // A disabled line writes nothing, and the same text is not rewritten.
        if (!enabled_ || text == shown_) return;
        out_ << '\r' << text;
        // A shorter text would leave old characters behind, so the tail is blanked and the text
        // written again. E.g. 12 shown and 8 new give 4 spaces.
        if (text.size() < shown_.size()) out_ << std::string(shown_.size() - text.size(), ' ') << '\r' << text;
        out_.flush();
        shown_ = text;
    }
    void Clear() {
        if (!enabled_ || shown_.empty()) return;
        // Overwrites the shown width with spaces and returns the cursor, leaving an empty line for
        // the next output.
        out_ << '\r' << std::string(shown_.size(), ' ') << '\r';
        out_.flush();
        shown_.clear();
    }

private:
    std::ostream& out_;
    const bool enabled_;
    std::string shown_;
};

// What the daemon says about `name`'s poll under way, for the progress line.
std::string ProgressText(ipc::IPCExecutor& executor, const std::string& name) {
    const std::string waiting = fmt::format("Refreshing {}...", Quote(name));
    // The 2-second timeout keeps a slow daemon from stalling the tick. Any failure falls back to
    // the plain waiting text.
    auto resp =
        executor.Execute(util::Context::Background().WithTimeout(std::chrono::seconds(2)), ipc::kCmdDaemonStatus, "");
    if (!resp) return waiting;
    auto status = ipc::DaemonStatusPayload::FromJSON(resp->Payload);
    if (!status || !status->Projects) return waiting;
    for (const auto& p : *status->Projects) {
        // Counts appear only for this project, while its state is "polling" and at least one issue
        // is listed. E.g. Stored 40, Listed 120 gives "40 of 120 issues stored".
        if (p.Project != name || p.State != "polling" || p.Listed <= 0) continue;
        return fmt::format("Refreshing {}: {} of {} issues stored", Quote(name), p.Stored, p.Listed);
    }
    return waiting;
}

// Sends project.refresh for `name`, waits as long as the daemon polls, and
// reports the outcome.
Status Refresh(Command& cmd, ipc::IPCExecutor& executor, const std::string& name) {
    const std::string payload = ipc::ProjectNamePayload{name}.ToJSON();
    // The progress line is drawn only when stderr is a terminal.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    ProgressLine progress(cmd.ErrOut(), terminal);
    // Lives until Refresh returns, so SIGINT is caught for the whole wait and then restored.
    const InterruptCatcher catcher;
    auto lastShown = std::chrono::steady_clock::now();
    // Handed to ExecuteWaiting together with a 250 ms interval. It fails once SIGINT arrived, and
    // otherwise redraws progress at most every 500 ms.
    const auto tick = [&]() -> Status {
        if (gInterrupted) return Fail(kRefreshInterrupted);
        // The first line after half a second: a quick refresh shows none.
        const auto now = std::chrono::steady_clock::now();
        if (terminal && now - lastShown >= std::chrono::milliseconds(500)) {
            progress.Show(ProgressText(executor, name));
            // The time is taken again after the status call, which can take up to 2 s.
            lastShown = std::chrono::steady_clock::now();
        }
        return Ok();
    };
    auto resp = executor.ExecuteWaiting(util::Context::Background(), ipc::kCmdProjectRefresh, payload, tick,
                                        std::chrono::milliseconds(250));
    // Cleared before any outcome is printed, so messages never share the line with progress text.
    progress.Clear();
    if (!resp) {
        if (resp.error().Is(kRefreshInterrupted)) {
            return Fail(
                fmt::format("refresh of project {} interrupted; the daemon goes on polling it in the background "
                            "('ruvo status' shows how it ends)",
                            Quote(name)));
        }
        if (ipc::IsDaemonNotRunning(resp.error())) return Fail(Wrap("daemon is not running", resp.error()));
        // A refresh failure reported by the daemon is shown with its own message, not the wrapped
        // error chain.
        if (auto re = ipc::AsResponseError(resp.error()); re && re->Code == ipc::kCodeRefreshFailed) {
            return Fail(fmt::format("failed to refresh project {}: {}", Quote(name), re->Message));
        }
        return Fail(Wrap("failed to refresh project", resp.error()));
    }
    cmd.Out() << fmt::format("Project {} refreshed successfully.\n", Quote(name));
    // Daemons that report the counts say how many issues changed.
    if (auto answer = ipc::RefreshPayload::FromJSON(resp->Payload); answer && answer->Projects) {
        // Summed over every project in the answer. E.g. (2 updated, 1 new) and (3, 0) print
        // "Issues changed: 5 (1 new)".
        int64_t updated = 0, added = 0;
        for (const auto& p : *answer->Projects) {
            updated += p.Updated;
            added += p.New;
        }
        cmd.Out() << fmt::format("  Issues changed: {} ({} new)\n", updated, added);
    }
    return Ok();
}

}  // namespace

// Checks each level's .ruvo against every project's links, from the cleaned dir upward. E.g.
// /src/app/lib tries /src/app/lib/.ruvo, then /src/app/.ruvo, /src/.ruvo and /.ruvo.
Result<DirProject> findProjectOfDir(const config::Projects& projects, const std::string& dir) {
    std::string d = util::CleanPath(dir);
    while (true) {
        const std::string link = util::JoinPath(d, ".ruvo");
        if (auto [name, project, found] = projects.FindByAnySymlink(link); found) {
            return DirProject{name, project, link};
        }
        // The walk stops after the root, or when the path is empty or ".".
        if (d == "/" || d.empty() || d == ".") break;
        d = util::DirName(d);
    }
    // Inside the mount, below a project's directory (reached through a link).
    const std::string clean = util::CleanPath(dir);
    for (const auto& [name, project] : projects.ListProjects()) {
        // A match here has no link, so runUnregister removes the whole project for it.
        if (IsWithin(clean, util::CleanPath(project.RealPath))) return DirProject{name, project, ""};
    }
    // Reached only when neither a link nor a RealPath matched.
    return Fail("this directory is not registered as a project");
}

// One trailing slash is dropped unless the base is just "/". E.g. ("/mnt/", "o/r") joins "/mnt"
// and "o/r".
std::string computeMountPath(const std::string& base, const std::string& repository) {
    std::string b = base;
    if (b.size() > 1 && b.back() == '/') b.pop_back();
    return util::JoinPath(b, repository);
}

// Exposes the executor choice for callers outside this file, with the same precedence.
Result<std::shared_ptr<ipc::IPCExecutor>> getProjectIPCExecutor(const ProjectCmdOptions& options) {
    return Executor(options.IPCExecutor, options.SocketPath);
}

Status runProjectList(Command& cmd, const ProjectCmdOptions& options, const std::string& format) {
    auto projects = LoadProjects(options.ProjectsPath);
    if (!projects) return Fail(projects.error());
    auto cfg = options.ConfigPath.empty() ? config::LoadConfig() : config::LoadConfigFrom(options.ConfigPath);
    if (!cfg) return Fail(Wrap("failed to load config", cfg.error()));

    const std::vector<std::string> headers =
        output::IsMachineFormat(format)
            ? std::vector<std::string>{"name", "repository", "project_path", "mount_path", "symlink"}
            : std::vector<std::string>{"NAME", "REPOSITORY", "PROJECT_PATH", "MOUNT_PATH", "SYMLINK"};
    std::vector<output::Row> rows;
    for (const auto& [name, p] : projects->ListProjects()) {  // sorted by name
        // MOUNT_PATH is the directory the project's links point at.
        rows.push_back({name, p.Repository, p.RealPath, p.RealPath, p.Symlink});
    }
    cmd.Out() << output::NewFormatter(format)->Format(headers, rows);
    return Ok();
}

// Unlike runUnregister, this always removes the whole project with all its links.
Status runProjectUnregister(Command& cmd, const ProjectCmdOptions& options, const std::string& name) {
    auto projects = LoadProjects(options.ProjectsPath);
    if (!projects) return Fail(projects.error());
    auto [project, found] = projects->GetProject(name);
    if (!found) return Fail(fmt::format("project {} not found", Quote(name)));
    return Unregister(cmd, *projects, options.ProjectsPath, name, project);
}

Status runUnregister(Command& cmd, const UnregisterCmdOptions& options) {
    auto dir = WorkDir(options.WorkDir);
    if (!dir) return Fail(dir.error());
    auto projects = LoadProjects(options.ProjectsPath);
    if (!projects) return Fail(projects.error());
    auto found = findProjectOfDir(*projects, *dir);
    if (!found) return Fail(found.error());
    // A project found through a link, and holding more than one link, loses just that tree; every
    // other case removes the whole project.
    if (!found->Link.empty() && found->Project.AllSymlinks().size() > 1) {
        return UnregisterTree(cmd, *projects, options.ProjectsPath, found->Name, found->Project, found->Link);
    }
    return Unregister(cmd, *projects, options.ProjectsPath, found->Name, found->Project);
}

Status runProjectRefresh(Command& cmd, const ProjectCmdOptions& options, const std::string& name) {
    auto executor = getProjectIPCExecutor(options);
    if (!executor) return Fail(executor.error());
    return Refresh(cmd, **executor, name);
}

Status runRefresh(Command& cmd, const RefreshCmdOptions& options) {
    auto dir = WorkDir(options.WorkDir);
    if (!dir) return Fail(dir.error());
    auto projects = LoadProjects(options.ProjectsPath);
    if (!projects) return Fail(projects.error());
    auto found = findProjectOfDir(*projects, *dir);
    if (!found) return Fail(found.error());
    // The executor is resolved only after the project is found, so an unregistered directory fails
    // without contacting the daemon.
    auto executor = Executor(options.IPCExecutor, options.SocketPath);
    if (!executor) return Fail(executor.error());
    return Refresh(cmd, **executor, found->Name);
}

std::unique_ptr<Command> newProjectCmd(std::shared_ptr<ProjectCmdOptions> options) {
    // A null options pointer becomes default options, so every path falls back to its default.
    if (!options) options = std::make_shared<ProjectCmdOptions>();
    auto cmd = std::make_unique<Command>("project", "Manage registered projects");
    cmd->LongHelp =
        "Manage the projects registered with ruvo.\n\n"
        "Without a subcommand, lists the registered projects.";
    // The bare group command takes no arguments and lists projects.
    cmd->Args = ArgsRule::NoArgs();
    auto groupFlags = std::make_shared<OutputFlags>();
    groupFlags->Register(*cmd);
    cmd->Run = [options, groupFlags](Command& c, const std::vector<std::string>&) {
        return runProjectList(c, *options, groupFlags->FormatName());
    };

    auto list = std::make_unique<Command>("list", "List all registered projects");
    list->LongHelp = "List all registered projects with their repositories, paths and links.";
    list->Example =
        "  # List projects as a table\n  ruvo project list\n\n  # List projects as JSON\n  ruvo project list --json";
    list->Args = ArgsRule::NoArgs();
    auto listFlags = std::make_shared<OutputFlags>();
    listFlags->Register(*list);
    list->Run = [options, listFlags](Command& c, const std::vector<std::string>&) {
        return runProjectList(c, *options, listFlags->FormatName());
    };
    cmd->AddCommand(std::move(list));

    auto reg = std::make_unique<Command>("register <project-path>", "Register a directory as a project");
    reg->LongHelp =
        "Register a directory inside a Git repository with a GitHub remote as a ruvo project.\n\n"
        "Unlike 'ruvo register', an existing registration is never overwritten, the project name\n"
        "can be chosen, and no gitignore or rules questions follow.";
    reg->Example =
        "  # Register a checkout under a custom name\n  ruvo project register ~/src/widgets --project-name "
        "widgets-main";
    reg->Args = ArgsRule::ExactArgs(1);
    // Flag values live in this shared object, which the Run lambda captures and reads when
    // register runs.
    auto regFlags = std::make_shared<ProjectRegisterFlags>();
    reg->StringFlag("project-name", 0, "Custom project name (defaults to repository name)", &regFlags->ProjectName);
    reg->StringFlag("remote-name", 0, "Git remote name to use", &regFlags->RemoteName);
    reg->StringFlag("profile", 0, "Profile to use", &regFlags->Profile);
    reg->Annotations["completion:--profile"] = "@profiles";
    reg->Run = [options, regFlags](Command& c, const std::vector<std::string>& args) {
        return runProjectRegister(c, *options, *regFlags, args[0]);
    };
    cmd->AddCommand(std::move(reg));

    auto unreg = std::make_unique<Command>("unregister <project-name>", "Unregister a project by name");
    unreg->LongHelp =
        "Unregister a project by name: remove its .ruvo symlink if it exists and remove it from projects.yaml.";
    unreg->Example = "  # Unregister the project named widgets\n  ruvo project unregister widgets";
    unreg->Args = ArgsRule::ExactArgs(1);
    unreg->Run = [options](Command& c, const std::vector<std::string>& args) {
        return runProjectUnregister(c, *options, args[0]);
    };
    cmd->AddCommand(std::move(unreg));

    auto refresh = std::make_unique<Command>("refresh <project-name>", "Refresh a project manually");
    refresh->LongHelp = "Ask the daemon to fetch the latest data of a project from GitHub now.";
    refresh->Example = "  # Refresh the project named widgets\n  ruvo project refresh widgets";
    refresh->Args = ArgsRule::ExactArgs(1);
    refresh->Run = [options](Command& c, const std::vector<std::string>& args) {
        return runProjectRefresh(c, *options, args[0]);
    };
    cmd->AddCommand(std::move(refresh));
    return cmd;
}

// Defaults apply when options is null. The command works on the current directory unless WorkDir
// is set.
std::unique_ptr<Command> newUnregisterCmd(std::shared_ptr<UnregisterCmdOptions> options) {
    if (!options) options = std::make_shared<UnregisterCmdOptions>();
    auto cmd = std::make_unique<Command>("unregister", "Unregister current directory from projects");
    cmd->LongHelp =
        "Unregister the current directory from ruvo projects.\n\nThis command will:\n"
        "1. Find the project registered for the current directory\n2. Remove the .ruvo symlink if it exists\n"
        "3. Remove the project from projects.yaml";
    cmd->Example = "  # Unregister the current directory\n  ruvo unregister";
    cmd->Args = ArgsRule::NoArgs();
    cmd->Run = [options](Command& c, const std::vector<std::string>&) { return runUnregister(c, *options); };
    return cmd;
}

// Defaults apply when options is null. The project is found from the working directory, then
// refreshed through the daemon.
std::unique_ptr<Command> newRefreshCmd(std::shared_ptr<RefreshCmdOptions> options) {
    if (!options) options = std::make_shared<RefreshCmdOptions>();
    auto cmd = std::make_unique<Command>("refresh", "Refresh current directory's project");
    cmd->LongHelp =
        "Refresh the project registered for the current directory by fetching the latest data from GitHub via the "
        "daemon.";
    cmd->Example = "  # Refresh the project for the current directory\n  ruvo refresh";
    cmd->Args = ArgsRule::NoArgs();
    cmd->Run = [options](Command& c, const std::vector<std::string>&) { return runRefresh(c, *options); };
    return cmd;
}

}  // namespace ruvo::cli
