/*
 * Registers a git working tree as a project for both `ruvo register` and `project register
 * <path>`. Each entry point fills a Registration and checks that the directory is a repository.
 * ChooseRemoteAndProfile then picks a GitHub remote and a profile, possibly through numbered
 * prompts, before projects.yaml is loaded. When the repository is already registered,
 * LinkWorkingTree adds the new link to that project's extra symlinks; otherwise Finish builds a
 * new project named after the repository or the flag. Both paths call handleRegisterSymlink before
 * recording and saving the projects file, so a refused link leaves the file unchanged.
 */
#include "cli/register_cmd.hpp"

#include <ostream>

#include <fmt/format.h>

#include "cli/ignore_cmd.hpp"
#include "cli/project_cmd.hpp"
#include "cli/prompt.hpp"
#include "cli/rules_cmd.hpp"
#include "config/paths.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "git/gitignore.hpp"
#include "util/file.hpp"

namespace ruvo::cli {

namespace {

// Reads a numbered choice from 1 to `count`. The line must end with a line
// feed.
Result<size_t> ReadChoice(Command& cmd, size_t count) {
    // The prompt has no line feed; ReadInputLine flushes it before waiting.
    cmd.Out() << "Enter number: ";
    const InputLine line = ReadInputLine(cmd);
    // A final line without a line feed, or end of input, is a failure rather than an answer, so a
    // piped "2" with no newline is refused.
    if (!line.Complete) return Fail(InputError(line));
    const std::string answer = TrimSpace(line.Text);
    const auto n = ParseDecimal(answer);
    // ParseDecimal accepts a sign, so "+2" picks the second entry, while "0", "-1" or count+1 fall
    // outside 1..count; the message shows the trimmed answer.
    if (!n || *n < 1 || *n > static_cast<long long>(count)) return Fail(fmt::format("invalid selection: {}", answer));
    // The answer becomes a zero-based index: answer 1 gives index 0.
    return static_cast<size_t>(*n - 1);
}

// What both registration commands share once the directory is known.
struct Registration {
    std::string Dir;  // absolute
    std::string ProjectsPath;
    std::string ProfilesPath;
    // runRegister leaves this empty, so MountBase there reads the default settings unless
    // MountBasePath is set.
    std::string ConfigPath;
    std::string MountBasePath;
    // Borrowed pointer; the caller's holder keeps the client alive for the whole run.
    git::GitClient* Git = nullptr;
    std::string RemoteName;
    std::string ProfileName;
};

// The remote and the profile a registration uses.
struct Choice {
    git::Remote Remote;
    std::string Profile;
};

// Steps common to both commands: the GitHub remotes, the remote, the
// profiles and the profile.
Result<Choice> ChooseRemoteAndProfile(Command& cmd, const Registration& r) {
    // Only GitHub remotes are candidates; with none the command fails before any prompt or before
    // the projects file is loaded.
    auto remotes = r.Git->GetRemotes(r.Dir);
    if (!remotes) return Fail(Wrap("failed to get remotes", remotes.error()));
    std::vector<git::Remote> github;
    for (const auto& remote : *remotes) {
        if (remote.IsGitHub()) github.push_back(remote);
    }
    if (github.empty()) return Fail("no GitHub remote found");
    auto remote = selectRemote(cmd, github, r.RemoteName);
    if (!remote) return Fail(remote.error());

    // An empty ProfilesPath loads the standard profiles file.
    auto profiles = r.ProfilesPath.empty() ? config::LoadProfiles() : config::LoadProfilesFrom(r.ProfilesPath);
    if (!profiles) return Fail(Wrap("failed to load profiles", profiles.error()));
    // An empty profiles map fails here, so selectProfile called from this function always sees at
    // least one profile.
    if (profiles->Profiles.empty()) return Fail("no profiles found. Run 'ruvo init' first");
    auto profile = selectProfile(cmd, *profiles, r.ProfileName);
    if (!profile) return Fail(profile.error());
    return Choice{std::move(*remote), std::move(*profile)};
}

Result<config::Projects> LoadProjects(const std::string& path) {
    auto projects = path.empty() ? config::LoadProjects() : config::LoadProjectsFrom(path);
    if (!projects) return Fail(Wrap("failed to load projects", projects.error()));
    return projects;
}

// The directory that holds every project's directory in the mount.
std::string MountBase(const Registration& r) {
    // Order: an explicit base, then the settings' MountPath, then the default; a settings file
    // that fails to load is treated like one without a MountPath.
    if (!r.MountBasePath.empty()) return r.MountBasePath;
    auto cfg = r.ConfigPath.empty() ? config::LoadConfig() : config::LoadConfigFrom(r.ConfigPath);
    if (cfg && !cfg->MountPath.empty()) return cfg->MountPath;
    return config::DefaultMountPath();
}

// Links, adds, saves and reports: the last steps of both commands.
Status Finish(Command& cmd, const Registration& r, config::Projects& projects, const std::string& name,
              const Choice& choice, const std::string& linkPath) {
    config::Project project;
    // "owner/repo", the same form both entry points build before calling FindByRepository.
    project.Repository = choice.Remote.Owner + "/" + choice.Remote.Repo;
    // The mount directory is named after the project, not the repository; the callers run
    // validateProjectName first so it stays one segment under the base.
    project.RealPath = util::JoinPath(MountBase(r), name);
    project.Symlink = linkPath;
    project.Profiles = {choice.Profile};

    // The link is made or checked before the project is added, so a refusal leaves projects.yaml
    // untouched.
    auto status = handleRegisterSymlink(linkPath, project.RealPath);
    if (!status) return Fail(status.error());
    if (auto s = projects.AddProject(name, project); !s) return Fail(Wrap("failed to add project", s.error()));
    auto saved =
        r.ProjectsPath.empty() ? config::SaveProjects(projects) : config::SaveProjectsTo(projects, r.ProjectsPath);
    if (!saved) return Fail(Wrap("failed to save projects", saved.error()));

    // *status is the status line from handleRegisterSymlink, which already carries its indent.
    cmd.Out() << fmt::format(
        "Project {} registered successfully.\n  Repository: {}\n  Profile: {}\n  Symlink: {}\n{}\n", Quote(name),
        project.Repository, choice.Profile, linkPath, *status);
    return Ok();
}

// Links one more working tree of an already registered repository to its
// project: the same directory in the mount, no second copy, no second
// poller; the tree's link is recorded beside the project's others.
Status LinkWorkingTree(Command& cmd, const Registration& r, config::Projects& projects, const std::string& name,
                       config::Project project, const std::string& linkPath) {
    // The link targets the existing project's RealPath, the same mount directory its other links
    // lead to.
    auto status = handleRegisterSymlink(linkPath, project.RealPath);
    if (!status) return Fail(status.error());
    // project is a copy; UpdateProject replaces the stored entry with this extended copy, which is
    // then saved.
    project.ExtraSymlinks.push_back(linkPath);
    if (auto s = projects.UpdateProject(name, project); !s) return Fail(Wrap("failed to add project", s.error()));
    auto saved =
        r.ProjectsPath.empty() ? config::SaveProjects(projects) : config::SaveProjectsTo(projects, r.ProjectsPath);
    if (!saved) return Fail(Wrap("failed to save projects", saved.error()));
    cmd.Out() << fmt::format(
        "Working tree linked to project {}, which already mirrors this repository.\n  Repository: {}\n  Symlink: "
        "{}\n{}\n",
        Quote(name), project.Repository, linkPath, *status);
    return Ok();
}

// Uses the injected client when one is given, else a new real client; `holder` owns it, so the
// returned reference stays valid while the caller's holder lives.
git::GitClient& ClientOr(const std::shared_ptr<git::GitClient>& given, std::shared_ptr<git::GitClient>& holder) {
    holder = given ? given : std::make_shared<git::RealGitClient>();
    return *holder;
}

}  // namespace

Status validateProjectName(const std::string& name) {
    // "a/b" and ".." fail, but "..." passes, since only the exact names "." and ".." are refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return Fail(
            fmt::format("invalid project name {}: it must be a single path segment (not \".\" or \"..\", "
                        "and without \"/\")",
                        Quote(name)));
    }
    return Ok();
}

Result<git::Remote> selectRemote(Command& cmd, const std::vector<git::Remote>& githubRemotes,
                                 const std::string& remoteName) {
    // A named remote must be one of the GitHub remotes; a non-GitHub remote with that name is
    // reported as not found.
    if (!remoteName.empty()) {
        for (const auto& r : githubRemotes) {
            if (r.Name == remoteName) return r;
        }
        return Fail(fmt::format("remote {} not found", Quote(remoteName)));
    }
    // With one remote and no name given, no prompt is shown.
    if (githubRemotes.size() == 1) return githubRemotes.front();
    std::string out = "Select a remote:\n";
    for (size_t i = 0; i < githubRemotes.size(); ++i) {
        const auto& r = githubRemotes[i];
        // Entries are numbered from 1 to match ReadChoice.
        out += fmt::format("  {}) {} ({}/{})\n", i + 1, r.Name, r.Owner, r.Repo);
    }
    cmd.Out() << out;
    auto choice = ReadChoice(cmd, githubRemotes.size());
    if (!choice) return Fail(choice.error());
    return githubRemotes[*choice];
}

Result<std::string> selectProfile(Command& cmd, const config::ProfilesConfig& profiles,
                                  const std::string& profileName) {
    if (!profileName.empty()) {
        if (profiles.Profiles.contains(profileName)) return profileName;
        return Fail(fmt::format("profile {} not found", Quote(profileName)));
    }
    // A single profile wins over DefaultProfile, even when DefaultProfile names a missing profile.
    if (profiles.Profiles.size() == 1) return profiles.Profiles.begin()->first;
    // A DefaultProfile that is set but absent from the map fails rather than prompting.
    if (!profiles.DefaultProfile.empty()) {
        if (profiles.Profiles.contains(profiles.DefaultProfile)) return profiles.DefaultProfile;
        return Fail(fmt::format("default profile {} not found", Quote(profiles.DefaultProfile)));
    }
    std::vector<std::string> names;
    std::string out = "Select a profile:\n";
    // names follows the map's iteration order, so the printed number maps back to the same name.
    for (const auto& [name, profile] : profiles.Profiles) {  // sorted by name
        names.push_back(name);
        // names.size() after the push is this entry's 1-based number.
        out += fmt::format("  {}) {} ({})\n", names.size(), name, profile.GitHubUser);
    }
    cmd.Out() << out;
    auto choice = ReadChoice(cmd, names.size());
    if (!choice) return Fail(choice.error());
    return names[*choice];
}

Result<std::string> handleRegisterSymlink(const std::string& linkPath, const std::string& realPath) {
    auto notSymlink = [&] {
        return Fail(fmt::format("cannot create symlink: {} already exists and is not a symlink", linkPath));
    };
    auto mount = util::StatKind(realPath);
    if (!mount) return Fail(Wrap("failed to check mount path", mount.error()));
    // LstatKind is used for the link path, so an existing link is reported as Symlink instead of
    // as the kind of its target.
    auto link = util::LstatKind(linkPath);
    if (!link) return Fail(Wrap("failed to check symlink path", link.error()));
    if (*link != util::FileKind::Missing && *link != util::FileKind::Symlink) return notSymlink();
    // The daemon makes the link when it starts; it replaces an old link but
    // never a file or directory, which is refused above.
    if (*mount == util::FileKind::Missing) return std::string("  Note: symlink will be created when daemon starts.");
    if (*link == util::FileKind::Symlink) {
        // A link already pointing at realPath is kept. The target is compared as text, so a link
        // to the same directory spelled differently is replaced.
        if (auto target = util::ReadLink(linkPath); target && *target == realPath) {
            return std::string("  Symlink already exists.");
        }
        // A link pointing elsewhere, or one whose target cannot be read, is removed and recreated.
        if (auto s = util::RemoveFile(linkPath); !s) return Fail(Wrap("failed to remove existing symlink", s.error()));
    }
    if (auto s = util::MakeSymlink(realPath, linkPath); !s) return Fail(Wrap("failed to create symlink", s.error()));
    return std::string("  Symlink created.");
}

Status promptGenerateRules(Command& cmd, const std::string& dir) {
    cmd.Out() << "Generate AI assistant rules? [Y/n]: ";
    const InputLine line = ReadInputLine(cmd);
    // When nothing is read at all (end of input or a read error), rules are declined without an
    // error; a partial last line is still judged as an answer.
    if (line.Nothing) return Ok();
    const std::string a = NormalizeAnswer(line.Text);
    // The default is yes: an empty line or any other answer, such as "x", generates the rules.
    if (a == "n" || a == "no") return Ok();
    return runRules(cmd, dir, {}, false, false);
}

Status runRegister(Command& cmd, const RegisterCmdOptions& options) {
    Registration r;
    r.Dir = options.WorkDir;
    // An empty WorkDir falls back to the process's working directory.
    if (r.Dir.empty()) {
        auto cwd = CurrentDir();
        if (!cwd) return Fail(cwd.error());
        r.Dir = *cwd;
    }
    std::shared_ptr<git::GitClient> holder;
    r.Git = &ClientOr(options.GitClient, holder);
    r.ProjectsPath = options.ProjectsPath;
    r.ProfilesPath = options.ProfilesPath;
    r.MountBasePath = options.MountBasePath;
    r.RemoteName = options.RemoteName;
    r.ProfileName = options.Profile;

    if (!r.Git->IsRepository(r.Dir)) return Fail("current directory is not a git repository");
    auto choice = ChooseRemoteAndProfile(cmd, r);
    if (!choice) return Fail(choice.error());
    auto projects = LoadProjects(r.ProjectsPath);
    if (!projects) return Fail(projects.error());

    const std::string linkPath = util::JoinPath(r.Dir, ".ruvo");
    // The lookup covers every project's links, extra working-tree links included; with --force the
    // whole matching project is removed, not just this link.
    if (auto [name, p, found] = projects->FindByAnySymlink(linkPath); found) {
        if (!options.Force) {
            return Fail(fmt::format("this directory is already registered as project {}. Use --force to overwrite",
                                    Quote(name)));
        }
        (void)projects->RemoveProject(name);
    }
    const std::string repository = choice->Remote.Owner + "/" + choice->Remote.Repo;
    bool linked = false;
    // Without --force this tree joins the registered repository's project as one more link and no
    // new project is made; with --force the old project is dropped and a new one is created.
    if (auto [name, p, found] = projects->FindByRepository(repository); found) {
        if (!options.Force) {
            // Another working tree of a registered repository (a git
            // worktree, a second checkout) shares its project.
            if (auto s = LinkWorkingTree(cmd, r, *projects, name, p, linkPath); !s) return s;
            linked = true;
        } else {
            (void)projects->RemoveProject(name);
        }
    }
    if (!linked) {
        // The new project is always named after the repository; `ruvo register` has no name flag.
        const std::string name = choice->Remote.Repo;
        if (auto s = validateProjectName(name); !s) return s;
        if (projects->ProjectMap.contains(name)) {
            if (!options.Force)
                return Fail(fmt::format("project {} already exists. Use --force to overwrite", Quote(name)));
            (void)projects->RemoveProject(name);
        }
        if (auto s = Finish(cmd, r, *projects, name, *choice, linkPath); !s) return s;
    }
    // Blank line after the report, before the follow-up questions.
    cmd.Out() << "\n";

    std::string globalPath = options.GlobalGitignorePath;
    if (globalPath.empty()) {
        auto p = git::getGlobalGitignorePath();
        // When the global gitignore path cannot be found, the gitignore and rules steps are both
        // skipped, yet registration still succeeds.
        if (!p) {
            cmd.Out() << fmt::format("Warning: could not determine global gitignore path: {}\n", p.error().message());
            return Ok();
        }
        globalPath = *p;
    }
    // Failures in the gitignore and rules steps only print warnings; the project is already saved.
    if (auto s = ensureRuvoIgnored(cmd, r.Dir, globalPath); !s) {
        cmd.Out() << fmt::format("Warning: {}\n", s.error().message());
    }
    if (auto s = promptGenerateRules(cmd, r.Dir); !s) cmd.Out() << fmt::format("Warning: {}\n", s.error().message());
    return Ok();
}

Status runProjectRegister(Command& cmd, const ProjectCmdOptions& options, const ProjectRegisterFlags& flags,
                          const std::string& path) {
    auto kind = util::StatKind(path);
    if (!kind) return Fail(Wrap("failed to access path", kind.error()));
    if (*kind == util::FileKind::Missing) return Fail(fmt::format("path {} does not exist", Quote(path)));
    if (*kind != util::FileKind::Directory) return Fail(fmt::format("path {} is not a directory", Quote(path)));

    Registration r;
    // A relative path such as "repo" is joined to the working directory, giving "<cwd>/repo".
    if (path.starts_with('/')) {
        r.Dir = util::CleanPath(path);
    } else {
        auto cwd = CurrentDir();
        if (!cwd) return Fail(Wrap("failed to resolve absolute path", cwd.error()));
        r.Dir = util::JoinPath(*cwd, path);
    }
    std::shared_ptr<git::GitClient> holder;
    r.Git = &ClientOr(options.GitClient, holder);
    r.ProjectsPath = options.ProjectsPath;
    r.ProfilesPath = options.ProfilesPath;
    // Unlike runRegister, this passes ConfigPath on, so MountBase can read a chosen settings file.
    r.ConfigPath = options.ConfigPath;
    r.MountBasePath = options.MountBasePath;
    r.RemoteName = flags.RemoteName;
    r.ProfileName = flags.Profile;

    if (!r.Git->IsRepository(r.Dir)) return Fail(fmt::format("path {} is not a git repository", Quote(r.Dir)));
    auto choice = ChooseRemoteAndProfile(cmd, r);
    if (!choice) return Fail(choice.error());
    auto projects = LoadProjects(r.ProjectsPath);
    if (!projects) return Fail(projects.error());

    const std::string linkPath = util::JoinPath(r.Dir, ".ruvo");
    // No --force here: any project already holding this link refuses the registration.
    if (std::get<2>(projects->FindByAnySymlink(linkPath))) return Fail("this directory is already registered");
    const std::string repository = choice->Remote.Owner + "/" + choice->Remote.Repo;
    if (auto [existing, p, found] = projects->FindByRepository(repository); found) {
        // Another working tree of the repository joins its project, unless a
        // different project name was asked for.
        if (!flags.ProjectName.empty() && flags.ProjectName != existing) {
            return Fail(fmt::format("repository {} is already registered", Quote(repository)));
        }
        return LinkWorkingTree(cmd, r, *projects, existing, p, linkPath);
    }
    // An empty --project-name means the flag was not given.
    const std::string name = flags.ProjectName.empty() ? choice->Remote.Repo : flags.ProjectName;
    if (auto s = validateProjectName(name); !s) return s;
    // An existing name is refused outright, with no overwrite option.
    if (projects->ProjectMap.contains(name)) return Fail(fmt::format("project {} already exists", Quote(name)));
    return Finish(cmd, r, *projects, name, *choice, linkPath);
}

std::unique_ptr<Command> newRegisterCmd(std::shared_ptr<RegisterCmdOptions> options) {
    // A null options gets fresh defaults. The flags write into this shared object and the Run
    // lambda captures it, so parsed values are seen when the command runs.
    if (!options) options = std::make_shared<RegisterCmdOptions>();
    auto cmd = std::make_unique<Command>("register", "Register current directory as a project");
    cmd->LongHelp =
        "Register the current directory as a ruvo project.\n\n"
        "The directory must be inside a Git repository with a GitHub remote. Registration\n"
        "records the project in projects.yaml and places a .ruvo symlink in the directory\n"
        "that leads to the project's issues in the ruvo mount. Afterwards it offers to add\n"
        ".ruvo to gitignore and to generate AI assistant rules.";
    cmd->Example =
        "  # Register the current directory\n  ruvo register\n\n"
        "  # Use the upstream remote and the work profile\n  ruvo register --remote-name upstream --profile work";
    cmd->Args = ArgsRule::NoArgs();
    cmd->StringFlag("remote-name", 0, "Git remote name to use", &options->RemoteName);
    cmd->StringFlag("profile", 0, "Profile to use", &options->Profile);
    cmd->Annotations["completion:--profile"] = "@profiles";
    cmd->BoolFlag("force", 0, "Overwrite existing registration", &options->Force);
    // The arguments are ignored; NoArgs refuses any arguments.
    cmd->Run = [options](Command& c, const std::vector<std::string>&) { return runRegister(c, *options); };
    return cmd;
}

}  // namespace ruvo::cli
