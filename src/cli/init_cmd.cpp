/*
 * Sets up ruvo from nothing or over an earlier setup. runInit first makes sure some way of getting
 * a token exists, lists the configuration files already present and asks before replacing them,
 * then creates the directory and obtains a token, either from the user's flags or through an
 * authenticator whose token it saves in the token store. Only after that does it copy the old
 * files to .bak and write the three new ones, with the GitHub login as the default profile.
 * FinishSetup then offers the gitignore entry and installs and starts the service. Errors up to
 * the written files fail the command; later ones only warn, and the closing text says whether the
 * daemon runs.
 */
#include "cli/init_cmd.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ostream>

#include <fmt/format.h>

#include "cli/ignore_cmd.hpp"
#include "cli/prompt.hpp"
#include "config/paths.hpp"
#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "config/token_store.hpp"
#include "git/gitignore.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"

namespace ruvo::cli {

namespace {

// Appended to each warning where the service could not be created or registered.
constexpr const char* kRegisterHint = "You can register the service manually with 'ruvo service install'.\n";

// The files of `names` under `dir` that exist.
Result<std::vector<std::string>> ExistingFiles(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& name : names) {
        const std::string path = util::JoinPath(dir, name);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            found.push_back(path);
        } else if (errno != ENOENT) {
            return Fail(Wrapf(util::SysError("stat", path, errno), "failed to stat {}", path));
        }
    }
    return found;
}

// Copies each of `existing` to "<path>.bak" before it is replaced, so that a
// user's registrations and profiles are never lost: the profiles file's copy
// is 0600, the others keep their mode but never more than 0644. Returns the
// copies' paths; fails, before anything was replaced, with "failed to keep a
// copy of <path>: <reason>".
Result<std::vector<std::string>> KeepCopies(const std::vector<std::string>& existing) {
    std::vector<std::string> copies;
    for (const auto& path : existing) {
        auto data = util::ReadFile(path);
        if (!data) return Fail(Wrapf(data.error(), "failed to keep a copy of {}", path));
        struct stat st {};
        // The 0644 mask drops execute bits and group and other write: 0664 gives 0644, 0755 gives
        // 0644, and 0600 stays 0600. If stat fails, the copy falls back to 0600.
        mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0644) : 0600;
        // The profiles file holds the credentials entries, so its copy is owner-only whatever the
        // original's mode.
        if (path.ends_with("profiles.yaml")) mode = 0600;
        const std::string copy = path + ".bak";
        if (auto s = util::WriteFileAtomic(copy, *data, mode); !s) {
            return Fail(Wrapf(s.error(), "failed to keep a copy of {}", path));
        }
        // An older copy keeps its mode through the rename; set the one meant.
        if (::chmod(copy.c_str(), mode) != 0) {
            return Fail(Wrapf(util::SysError("chmod", copy, errno), "failed to keep a copy of {}", path));
        }
        copies.push_back(copy);
    }
    return copies;
}

// Asks before existing files are replaced; false when the user declined.
Result<bool> ConfirmOverwrite(Command& cmd, const std::vector<std::string>& existing, bool skipPrompt) {
    std::ostream& out = cmd.Out();
    out << "Configuration already exists:\n";
    for (const auto& path : existing) out << "  " << path << "\n";
    out << "\n";
    if (skipPrompt) return true;
    out << "Continue and overwrite existing configuration? (y/N): ";
    const InputLine line = ReadInputLine(cmd);
    // A line that was not read in full fails rather than counting as no.
    if (!line.Complete) return Fail(InputError(line));
    const std::string answer = NormalizeAnswer(line.Text);
    // The default is No: only y or yes continues. False makes runInit return Ok with nothing
    // written.
    if (answer != "y" && answer != "yes") {
        out << "Aborted.\n";
        return false;
    }
    out << "\n";
    return true;
}

// The gitignore offer and the service: problems are warnings from here on.
// True when the service was installed and started.
bool FinishSetup(Command& cmd, const InitOptions& opts, const std::string& configDir) {
    std::ostream& out = cmd.Out();
    std::string gitignore = opts.GlobalGitignorePath;
    if (gitignore.empty()) {
        auto path = git::getGlobalGitignorePath();
        if (!path) {
            out << fmt::format("Warning: could not determine global gitignore path: {}\n", path.error().message());
            return false;
        }
        gitignore = *path;
    }
    // A failure of the gitignore offer is only printed; the service step still runs.
    if (auto s = promptAddToGlobalGitignore(cmd, gitignore); !s)
        out << fmt::format("Warning: {}\n", s.error().message());
    out << "\n";

    std::shared_ptr<service::Manager> manager = opts.ServiceManager;
    if (!manager) {
        service::ManagerOptions mo;
        mo.HomeDir = configDir;
        auto made = service::NewManager(mo);
        if (!made) {
            out << fmt::format("Warning: failed to create service manager: {}\n", made.error().message())
                << kRegisterHint;
            return false;
        }
        manager = *made;
    }
    // Start is tried only after a successful Install, and a failure of either returns false so
    // runInit prints how to start the daemon by hand.
    if (auto s = manager->Install(); !s) {
        out << fmt::format("Warning: failed to register service: {}\n", s.error().message()) << kRegisterHint;
        return false;
    }
    out << "Service installed successfully.\n";
    if (auto s = manager->Start(); !s) {
        out << fmt::format("Warning: failed to start service: {}\n", s.error().message())
            << "You can start the service manually with 'ruvo daemon start'.\n";
        return false;
    }
    out << "Service started.\n";
    return true;
}

}  // namespace

Status runInit(Command& cmd, const InitOptions& opts) {
    std::ostream& out = cmd.Out();
    // An empty ConfigDir falls back to config::BasePath(). An empty result from that means no home
    // directory could be found.
    const std::string dir = opts.ConfigDir.empty() ? config::BasePath() : opts.ConfigDir;
    if (dir.empty()) return Fail("failed to determine config directory: home directory not found");
    const std::string configPath = util::JoinPath(dir, "config.yaml");
    const std::string profilesPath = util::JoinPath(dir, "profiles.yaml");
    const std::string projectsPath = util::JoinPath(dir, "projects.yaml");

    // Without a client ID the device flow cannot even start: say what works
    // before anything is asked or written.
    if (!opts.Token.Any() && !opts.Authenticator && !DeviceFlowConfigured()) {
        return Fail(NoClientIDAdvice("init"));
    }

    // ExistingFiles gives full paths, which are shown to the user and later passed to KeepCopies.
    auto existing = ExistingFiles(dir, {"config.yaml", "profiles.yaml", "projects.yaml"});
    if (!existing) return Fail(existing.error());
    if (!existing->empty()) {
        auto go = ConfirmOverwrite(cmd, *existing, opts.SkipPrompt);
        if (!go) return Fail(go.error());
        // The user declined: success, with nothing created or changed.
        if (!*go) return Ok();
    }

    out << "Initializing ruvo...\n\n";
    // The flush makes this line visible before the authorisation, which may wait on the user.
    out.flush();
    // 0700 keeps the configuration directory private to the user.
    if (auto s = util::MakeDirs(dir, 0700); !s) return Fail(Wrap("failed to create config directory", s.error()));

    std::string login;
    // These device-flow credentials stay unless a token from the flags replaces them below.
    config::Credentials credentials{"device_flow", "", "", ""};
    if (opts.Token.Any()) {
        auto brought = ObtainToken(cmd, opts.Token, opts.UserLookup);
        if (!brought) return Fail(brought.error());
        login = brought->Login;
        credentials = brought->Credentials;
        // The login becomes the profile name, so it must pass the profile-name rules.
        if (auto s = config::ValidateProfileName(login); !s) return Fail(Wrap("invalid GitHub login", s.error()));
        out << fmt::format("Token accepted.\nGitHub user: {}\n\n", login);
    } else {
        // The store is chosen before the user authorises, so a keyring that
        // could not keep the token is passed over now, not after.
        std::shared_ptr<core::TokenStore> store = opts.TokenStore;
        if (!store) store = config::NewCoreTokenStore();
        std::shared_ptr<Authenticator> auth = opts.Authenticator ? opts.Authenticator : DefaultAuthenticator(cmd);
        auto authenticated = auth->Authenticate();
        if (!authenticated) return Fail(authenticated.error());
        auto& [token, user] = *authenticated;
        login = user;
        // The login names the profile, and with it the token store entry.
        if (auto s = config::ValidateProfileName(login); !s) return Fail(Wrap("invalid GitHub login", s.error()));

        out << fmt::format("\nAuthentication successful!\nGitHub user: {}\n\n", login);

        // The token is saved under a key derived from the same login that names the profile, which
        // ties the profile to its store entry.
        if (auto s = store->Save(config::TokenKey(login), token.Encode()); !s) {
            return Fail(Wrap("failed to save token", s.error()));
        }
    }

    // What the user had stays beside the new files.
    auto copies = KeepCopies(*existing);
    if (!copies) return Fail(copies.error());
    if (!copies->empty()) {
        out << "Kept copies of the existing configuration:\n";
        for (const auto& copy : *copies) out << "  " << copy << "\n";
        out << "\n";
    }

    // config.yaml is replaced by the defaults and projects.yaml by an empty list, so earlier
    // registrations survive only in the .bak copies.
    if (auto s = config::SaveConfigTo(config::DefaultConfig(), configPath); !s) {
        return Fail(Wrap("failed to save config.yaml", s.error()));
    }
    config::ProfilesConfig profiles;
    profiles.DefaultProfile = login;
    // The single profile is a github profile named after the login, carrying the credentials
    // chosen above.
    profiles.SetProfile(login, config::Profile{"github", credentials, login});
    if (auto s = config::SaveProfilesTo(profiles, profilesPath); !s) {
        return Fail(Wrap("failed to save profiles.yaml", s.error()));
    }
    if (auto s = config::SaveProjectsTo(config::Projects{}, projectsPath); !s) {
        return Fail(Wrap("failed to save projects.yaml", s.error()));
    }

    out << fmt::format("Created configuration files:\n  {}\n  {}\n  {}\n\nDefault profile set to: {}\n\n", configPath,
                       profilesPath, projectsPath, login);

    // The last words say whether the daemon runs, and if not, how to run it.
    if (FinishSetup(cmd, opts, dir)) {
        out << "\nruvo is ready to use! The daemon runs as a user service, now and at every login.\n"
               "Run 'ruvo register' in a git repository to get started.\n";
    } else {
        out << "\nruvo is set up, but its daemon is not running. Start it in the background with:\n"
               "  ruvo daemon start --detach\n"
               "then run 'ruvo register' in a git repository to get started.\n";
    }
    return Ok();
}

// `options` may be null. Each run works on its own copy `o`, so the token flags never change the
// caller's options. The flags replace Token only when at least one of them was given.
std::unique_ptr<Command> newInitCmd(InitOptions* options) {
    auto cmd = std::make_unique<Command>("init", "Initialize ruvo configuration");
    const std::string steps =
        "This command will:\n"
        "1. Create the configuration directory (~/.ruvo/)\n"
        "2. Authenticate with GitHub using Device Flow\n"
        "3. Create configuration files (config.yaml, profiles.yaml, projects.yaml)\n"
        "4. Set up the authenticated account as the default profile\n"
        "5. Register ruvo daemon as an OS service (launchd/systemd)";
    const std::string withToken =
        "With a personal access token (needs read access to the repositories' issues):\n"
        "  ruvo init --with-token < token.txt     reads it from standard input (hidden when typed)\n"
        "  ruvo init --token-env GITHUB_TOKEN     reads the variable whenever a token is needed\n"
        "  ruvo init --token-command CMD          runs CMD whenever a token is needed\n"
        "The token is checked with GitHub before anything is written.";
    // The help text is chosen when the command is built, from whether this build has an OAuth
    // client ID for the device flow.
    if (DeviceFlowConfigured()) {
        cmd->LongHelp = "Initialize ruvo by setting up configuration files and authenticating with GitHub.\n\n" +
                        steps + "\n\n" + withToken;
    } else {
        // This build cannot run the device flow: lead with what works.
        cmd->LongHelp = "Initialize ruvo by setting up configuration files and authenticating with GitHub.\n\n" +
                        withToken +
                        "\n\nThe device flow (step 2 below) needs an OAuth client ID, which this build does not "
                        "have\n(set RUVO_OAUTH_CLIENT_ID to use one).\n\n" +
                        steps;
    }
    cmd->Example =
        "  # Set up with a personal access token\n  ruvo init --with-token < ~/github-token.txt\n\n"
        "  # Set up with the token of an environment variable\n  ruvo init --token-env GITHUB_TOKEN";
    // Init must run before any configuration exists, so it skips the initialisation check.
    cmd->Annotations["skipInitCheck"] = "true";
    cmd->Args = ArgsRule::NoArgs();
    auto flags = std::make_shared<TokenFlags>();
    flags->Register(*cmd);
    cmd->Run = [options, flags](Command& c, const std::vector<std::string>&) {
        InitOptions o = options ? *options : InitOptions{};
        if (flags->Any()) o.Token = *flags;
        return runInit(c, o);
    };
    return cmd;
}

}  // namespace ruvo::cli
