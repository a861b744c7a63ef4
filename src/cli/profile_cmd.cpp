/*
 * Builds the `profile` command group and runs its list, add and remove actions against the
 * profiles file, the projects file and a token store. Each run function first loads the profiles,
 * from the path in its options or the default location. It then changes the config in memory and
 * saves it back. Add and remove also touch the token store under config::TokenKey(name). Add takes
 * one of two paths: with token flags, the user's own token goes into the profile itself; otherwise
 * an authenticator runs and the token is stored before the profile is saved. The factory keeps
 * flag values in shared pointers that the Run lambdas capture, so the values are read only when a
 * command runs.
 */
#include "cli/profile_cmd.hpp"

#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/output_flags.hpp"
#include "cli/prompt.hpp"
#include "config/paths.hpp"
#include "config/projects.hpp"
#include "config/token_store.hpp"
#include "output/formatter.hpp"
#include "util/errorf.hpp"

namespace ruvo::cli {

namespace {

// An empty path selects the default profiles location. A load failure is wrapped so the message
// says the profiles could not be loaded.
Result<config::ProfilesConfig> LoadProfiles(const std::string& path) {
    auto profiles = path.empty() ? config::LoadProfiles() : config::LoadProfilesFrom(path);
    if (!profiles) return Fail(Wrap("failed to load profiles", profiles.error()));
    return profiles;
}

// An injected store is returned as is. Otherwise config::NewCoreTokenStore is called on each use.
std::shared_ptr<core::TokenStore> TokenStore(const std::shared_ptr<core::TokenStore>& given) {
    if (given) return given;
    return config::NewCoreTokenStore();
}

// Shared collision message, used both by the prompt and by the --name check in runProfileAdd.
Error AlreadyExists(const std::string& name) { return Errorf("profile {} already exists", Quote(name)); }

// The name typed at the prompt, checked.
Result<std::string> PromptProfileName(Command& cmd, const config::ProfilesConfig& profiles) {
    cmd.Out() << "Enter profile name: ";
    // A line that did not complete is reported through InputError instead of being taken as a
    // name.
    const InputLine line = ReadInputLine(cmd);
    if (!line.Complete) return Fail(InputError(line));
    // Surrounding whitespace is dropped before any check, so "  " counts as empty and " work " is
    // validated and stored as "work".
    std::string name = TrimSpace(line.Text);
    if (name.empty()) return Fail("profile name cannot be empty");
    if (auto s = config::ValidateProfileName(name); !s) return Fail(s.error());
    // GetProfile returns a pair whose second member says whether the name exists.
    if (profiles.GetProfile(name).second) return Fail(AlreadyExists(name));
    return name;
}

}  // namespace

Status runProfileList(Command& cmd, const std::string& profilesPath, const std::string& format) {
    auto profiles = LoadProfiles(profilesPath);
    if (!profiles) return Fail(profiles.error());
    // Machine formats get lower-case keys and tables get upper-case headings. Either way, the
    // column order must match the order of fields in each row below.
    const std::vector<std::string> headers =
        output::IsMachineFormat(format)
            ? std::vector<std::string>{"name", "provider", "github_user", "auth_method", "default"}
            : std::vector<std::string>{"NAME", "PROVIDER", "GITHUB_USER", "AUTH_METHOD", "DEFAULT"};
    std::vector<output::Row> rows;
    for (const auto& [name, p] : profiles->Profiles) {  // sorted by name
        // The default profile gets "*" in the last column; every other row gets an empty string.
        rows.push_back(
            {name, p.Provider, p.GitHubUser, p.Credentials.AuthMethod, name == profiles->DefaultProfile ? "*" : ""});
    }
    // The formatter is chosen by the format name and renders headers and rows in one string.
    cmd.Out() << output::NewFormatter(format)->Format(headers, rows);
    return Ok();
}

namespace {

// An injected saver wins. Otherwise an empty ProfilesPath saves to the default location, so
// without a saver the profiles are written to the file they were loaded from.
Status SaveProfiles(const ProfileAddCmdOptions& opts, const config::ProfilesConfig& profiles) {
    return opts.ProfilesSaver          ? opts.ProfilesSaver(profiles)
           : opts.ProfilesPath.empty() ? config::SaveProfiles(profiles)
                                       : config::SaveProfilesTo(profiles, opts.ProfilesPath);
}

// `profile add` with a token the user brings: checked with GitHub, stored in
// the profile itself (or only its source), no token store entry.
Status AddTokenProfile(Command& cmd, const ProfileAddCmdOptions& opts, config::ProfilesConfig& profiles,
                       const std::string& flagName, const TokenFlags& flags) {
    // Any failure in obtaining the token ends the command before anything is written. The result
    // supplies the Login and Credentials used below.
    auto brought = ObtainToken(cmd, flags, opts.UserLookup);
    if (!brought) return Fail(brought.error());
    // Without --name the login becomes the profile name, e.g. login "octo" gives profile "octo".
    // runProfileAdd could not check that name beforehand, so it is validated and checked for a
    // collision here.
    const std::string name = flagName.empty() ? brought->Login : flagName;
    if (auto s = config::ValidateProfileName(name); !s) return Fail(s.error());
    if (profiles.GetProfile(name).second) {
        return Fail(Errorf("profile {} already exists. Use --name to choose another name", Quote(name)));
    }
    cmd.Out() << fmt::format("Token accepted.\nGitHub user: {}\n\n", brought->Login);
    // The brought credentials are kept in the profile, with provider "github" and the login as
    // GitHub user. The token store is not touched.
    profiles.SetProfile(name, config::Profile{"github", brought->Credentials, brought->Login});
    // Nothing was stored elsewhere, so a save failure leaves nothing to undo.
    if (auto s = SaveProfiles(opts, profiles); !s) return Fail(Wrap("failed to save profiles", s.error()));
    cmd.Out() << fmt::format("Profile {} added successfully.\n", Quote(name));
    return Ok();
}

}  // namespace

// Loads the profiles and checks a given --name. It then either hands off to AddTokenProfile, or
// authenticates, settles the name, stores the token and saves the profile, in that order.
Status runProfileAdd(Command& cmd, const ProfileAddCmdOptions& opts, const std::string& flagName,
                     const TokenFlags& tokenFlags) {
    std::ostream& out = cmd.Out();
    auto profiles = LoadProfiles(opts.ProfilesPath);
    if (!profiles) return Fail(profiles.error());
    if (!flagName.empty()) {
        // A name that cannot be used is refused before the browser opens.
        if (auto s = config::ValidateProfileName(flagName); !s) return Fail(s.error());
        if (profiles->GetProfile(flagName).second) return Fail(AlreadyExists(flagName));
    }
    // Any token flag skips the device flow, so the client configuration check below never applies
    // to it.
    if (tokenFlags.Any()) return AddTokenProfile(cmd, opts, *profiles, flagName, tokenFlags);
    // Without an injected authenticator, the device flow needs its client configuration. If that
    // is missing, the command fails with advice that names the subcommand.
    if (!opts.Authenticator && !DeviceFlowConfigured()) return Fail(NoClientIDAdvice("profile add"));

    // Chosen before the user authorises (see init).
    auto store = TokenStore(opts.TokenStore);
    out << "Starting authentication...\n\n";
    // Flushed so the message is visible before the authenticator starts waiting on the user.
    out.flush();
    std::shared_ptr<Authenticator> auth = opts.Authenticator ? opts.Authenticator : DefaultAuthenticator(cmd);
    auto authenticated = auth->Authenticate();
    if (!authenticated) return Fail(Wrap("authentication failed", authenticated.error()));
    // The successful result unpacks into the token object and the GitHub login.
    auto& [token, login] = *authenticated;
    out << fmt::format("\nAuthentication successful!\nGitHub user: {}\n\n", login);

    std::string name = flagName;
    // The prompt comes only after authorisation succeeded. It rejects names that already exist,
    // because PromptProfileName checks against the loaded profiles.
    if (name.empty()) {
        auto typed = PromptProfileName(cmd, *profiles);
        if (!typed) return Fail(typed.error());
        name = *typed;
    }

    // runProfileRemove deletes the token under this same key.
    const std::string key = config::TokenKey(name);
    // The token is stored before the profile is saved, so a saved device-flow profile always has
    // its token entry. Encode() gives the text that is stored.
    if (auto s = store->Save(key, token.Encode()); !s) return Fail(Wrap("failed to save token", s.error()));

    // Device-flow profiles record only the auth method and login; the token itself stays in the
    // store under key.
    profiles->SetProfile(name, config::Profile{"github", {"device_flow", "", "", ""}, login});
    Status saved = SaveProfiles(opts, *profiles);
    // If saving the profiles fails, the stored token is deleted again, ignoring that deletion's
    // own error, so no entry remains without a profile.
    if (!saved) {
        (void)store->Delete(key);
        return Fail(Wrap("failed to save profiles", saved.error()));
    }
    out << fmt::format("Profile {} added successfully.\n", Quote(name));
    return Ok();
}

// Refuses an unknown name. A profile used by projects is removed only with force, and only after
// those projects are flagged and saved. Then the token is deleted, and finally the profile.
Status runProfileRemove(Command& cmd, const ProfileRemoveCmdOptions& opts, const std::string& name, bool force) {
    auto profiles = LoadProfiles(opts.ProfilesPath);
    if (!profiles) return Fail(profiles.error());
    if (!profiles->GetProfile(name).second) return Fail(Errorf("profile {} not found", Quote(name)));

    auto projects = opts.ProjectsPath.empty() ? config::LoadProjects() : config::LoadProjectsFrom(opts.ProjectsPath);
    if (!projects) return Fail(Wrap("failed to load projects", projects.error()));
    // Names of the projects that reference this profile; empty when none do.
    const std::vector<std::string> users = projects->FindByProfiles(name);
    if (!users.empty() && !force) {
        // E.g. two users give "profile 'work' is in use by 2 project(s): a, b. Use --force …".
        return Fail(Errorf("profile {} is in use by {} project(s): {}. Use --force to remove anyway", Quote(name),
                           users.size(), fmt::join(users, ", ")));
    }
    if (!users.empty()) {
        for (const auto& projectName : users) {
            auto [project, found] = projects->GetProject(projectName);
            // Each project that used the profile is flagged with UnknownProfile and written back.
            // The update's result is discarded.
            project.UnknownProfile = true;
            (void)projects->UpdateProject(projectName, project);
        }
        // Projects are saved before the token and profile go, so a failure here leaves the profile
        // and its token in place.
        auto saved = opts.ProjectsPath.empty() ? config::SaveProjects(*projects)
                                               : config::SaveProjectsTo(*projects, opts.ProjectsPath);
        if (!saved) return Fail(Wrap("failed to save projects", saved.error()));
    }

    // A name that is no safe path segment (a hand edit) never had a token
    // stored under it, and its key would be refused.
    if (config::ValidateProfileName(name)) {
        // The token is deleted before the profile is dropped. If the deletion fails, the profiles
        // file keeps the profile.
        if (auto s = TokenStore(opts.TokenStore)->Delete(config::TokenKey(name)); !s) {
            return Fail(Wrap("failed to delete token", s.error()));
        }
    }

    // Drops the profile from the in-memory config only; the save below makes the change permanent.
    profiles->DeleteProfile(name);
    auto saved = opts.ProfilesPath.empty() ? config::SaveProfiles(*profiles)
                                           : config::SaveProfilesTo(*profiles, opts.ProfilesPath);
    if (!saved) return Fail(Wrap("failed to save profiles", saved.error()));

    cmd.Out() << fmt::format("Profile {} removed successfully.\n", Quote(name));
    // The warning repeats the count of flagged projects, so the user knows which projects to
    // reassign.
    if (!users.empty()) {
        cmd.Out() << fmt::format(
            "Warning: {} project(s) were using this profile and are now marked with unknown_profile.\n", users.size());
    }
    return Ok();
}

// A null options pointer is replaced by a default-constructed one, so every path and store falls
// back to its default.
std::unique_ptr<Command> newProfileCmd(std::shared_ptr<ProfileCmdOptions> options) {
    if (!options) options = std::make_shared<ProfileCmdOptions>();
    auto cmd = std::make_unique<Command>("profile", "Manage authentication profiles");
    cmd->LongHelp =
        "Manage authentication profiles.\n\nWithout subcommand, lists all profiles (same as 'ruvo profile list').";
    cmd->Example =
        "  # List all profiles\n  ruvo profile\n  ruvo profile list\n\n"
        "  # List profiles in JSON format\n  ruvo profile list --json";
    // The bare group command has its own output flags and lists profiles exactly like `profile
    // list`.
    auto groupFlags = std::make_shared<OutputFlags>();
    groupFlags->Register(*cmd);
    // The lambda holds shared copies of options and flags, keeping them alive for as long as the
    // command exists.
    cmd->Run = [options, groupFlags](Command& c, const std::vector<std::string>&) {
        return runProfileList(c, options->ProfilesPath, groupFlags->FormatName());
    };

    auto list = std::make_unique<Command>("list", "List all profiles");
    list->LongHelp = "List all saved authentication profiles.";
    list->Example =
        "  # List all profiles\n  ruvo profile list\n\n"
        "  # List profiles in JSON format\n  ruvo profile list --json\n\n"
        "  # List profiles in TSV format with header\n  ruvo profile list --tsv-with-header";
    // `list` takes no positional arguments.
    list->Args = ArgsRule::NoArgs();
    auto listFlags = std::make_shared<OutputFlags>();
    listFlags->Register(*list);
    list->Run = [options, listFlags](Command& c, const std::vector<std::string>&) {
        return runProfileList(c, options->ProfilesPath, listFlags->FormatName());
    };
    cmd->AddCommand(std::move(list));

    auto add = std::make_unique<Command>("add", "Add a new profile");
    add->LongHelp =
        "Add a new authentication profile.\n\n"
        "This command will:\n"
        "1. Authenticate with GitHub using Device Flow\n"
        "2. Prompt for a profile name (or use --name flag)\n"
        "3. Save the profile to profiles.yaml\n"
        "4. Store the token securely\n\n"
        "With a personal access token instead (no device flow; the profile is named after\n"
        "the token's GitHub login unless --name is given):\n"
        "  --with-token          read the token from standard input (hidden when typed)\n"
        "  --token-env VAR       read the variable whenever a token is needed\n"
        "  --token-command CMD   run CMD whenever a token is needed";
    add->Example =
        "  # Add a new profile with prompted name\n  ruvo profile add\n\n"
        "  # Add a new profile with specified name\n  ruvo profile add --name work\n\n"
        "  # Add a profile for a personal access token\n  ruvo profile add --name work --with-token < token.txt";
    add->Args = ArgsRule::NoArgs();
    // The flag writes into this heap string, which the Run lambda captures, so the parsed value is
    // read when add runs.
    auto name = std::make_shared<std::string>();
    add->StringFlag("name", 0, "Profile name", name.get());
    auto tokenFlags = std::make_shared<TokenFlags>();
    tokenFlags->Register(*add);
    add->Run = [options, name, tokenFlags](Command& c, const std::vector<std::string>&) {
        return runProfileAdd(c, options->Add, *name, *tokenFlags);
    };
    cmd->AddCommand(std::move(add));

    auto remove = std::make_unique<Command>("remove <profile-name>", "Remove a profile");
    remove->LongHelp =
        "Remove an authentication profile.\n\n"
        "This command will:\n"
        "1. Check if the profile exists\n"
        "2. Check if any projects are using the profile\n"
        "3. If used and --force is not set, show an error\n"
        "4. If --force is set, mark affected projects with unknown_profile flag\n"
        "5. Remove the profile from profiles.yaml\n"
        "6. Delete the stored token";
    remove->Example =
        "  # Remove a profile\n  ruvo profile remove work\n\n"
        "  # Force remove a profile that is in use\n  ruvo profile remove work --force";
    // Exactly one argument is required; Run reads it as args[0], the profile name.
    remove->Args = ArgsRule::ExactArgs(1);
    // The force value is shared with the Run lambda in the same way as add's name flag.
    auto force = std::make_shared<bool>(false);
    remove->BoolFlag("force", 0, "Force remove even if profile is in use", force.get());
    remove->Run = [options, force](Command& c, const std::vector<std::string>& args) {
        return runProfileRemove(c, options->Remove, args[0], *force);
    };
    cmd->AddCommand(std::move(remove));
    return cmd;
}

}  // namespace ruvo::cli
