// `ruvo project` and its subcommands (list, register, unregister, refresh),
// and the current-directory forms `ruvo unregister` and `ruvo refresh`.
//
// Listing and unregistering work on projects.yaml alone; refreshing asks the
// daemon over its socket (`project.refresh`).
#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "config/projects.hpp"
#include "git/git_client.hpp"
#include "ipc/client.hpp"

namespace ruvo::cli {

// Shared by every `project` subcommand; empty members mean the defaults.
struct ProjectCmdOptions {
    std::string ProjectsPath;
    std::string ConfigPath;
    std::string ProfilesPath;
    std::string MountBasePath;
    std::shared_ptr<git::GitClient> GitClient;
    std::shared_ptr<ipc::IPCExecutor> IPCExecutor;
    std::string SocketPath;
};

struct UnregisterCmdOptions {
    std::string ProjectsPath;
    std::string WorkDir;
};

struct RefreshCmdOptions {
    std::string ProjectsPath;
    std::string WorkDir;
    std::shared_ptr<ipc::IPCExecutor> IPCExecutor;
    std::string SocketPath;
};

// The flags of `project register`.
struct ProjectRegisterFlags {
    std::string ProjectName;
    std::string RemoteName;
    std::string Profile;
};

std::unique_ptr<Command> newProjectCmd(std::shared_ptr<ProjectCmdOptions> options);
std::unique_ptr<Command> newUnregisterCmd(std::shared_ptr<UnregisterCmdOptions> options);
std::unique_ptr<Command> newRefreshCmd(std::shared_ptr<RefreshCmdOptions> options);

Status runProjectList(Command& cmd, const ProjectCmdOptions& options, const std::string& format);
Status runProjectRegister(Command& cmd, const ProjectCmdOptions& options, const ProjectRegisterFlags& flags,
                          const std::string& path);
Status runProjectUnregister(Command& cmd, const ProjectCmdOptions& options, const std::string& name);
Status runProjectRefresh(Command& cmd, const ProjectCmdOptions& options, const std::string& name);
Status runUnregister(Command& cmd, const UnregisterCmdOptions& options);
Status runRefresh(Command& cmd, const RefreshCmdOptions& options);

// The project of a directory: the nearest of `dir` and its ancestors whose
// .ruvo is one of a project's links (its own or another working tree's), or
// a directory inside a project's directory of the mount.
struct DirProject {
    std::string Name;
    config::Project Project;
    std::string Link;  // the matching .ruvo link; empty inside the mount
};
// Fails with "this directory is not registered as a project".
Result<DirProject> findProjectOfDir(const config::Projects& projects, const std::string& dir);

// The mount path listed for a repository: `base` without one trailing slash,
// joined with the repository and cleaned.
std::string computeMountPath(const std::string& base, const std::string& repository);

// The injected executor, else a client for the socket path (or the default
// one) with the 10-second limit.
Result<std::shared_ptr<ipc::IPCExecutor>> getProjectIPCExecutor(const ProjectCmdOptions& options);

}  // namespace ruvo::cli
