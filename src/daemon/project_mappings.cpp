/*
 * Turns the project and profile configuration into the mounted tree and the per-repository path
 * indexes, and keeps each project's working-tree links pointing at its real path.
 * buildProjectMappings walks the projects in order and each project's effective profiles. It
 * creates one PathResolver per profile directory and shares one PathIndex among all profiles with
 * the same provider/owner/repository key. Indexes come from the live map when present there, and
 * are otherwise opened from shadowDir. Small helpers split repositories and form directory names,
 * index keys and service lists. createProjectSymlinks replaces only links that point elsewhere and
 * leaves other files alone.
 */
#include "daemon/project_mappings.hpp"

#include <vector>

#include "github/path_resolver.hpp"
#include "util/file.hpp"

namespace ruvo::daemon {

Result<std::pair<std::string, std::string>> parseRepository(std::string_view text) {
    const size_t slash = text.find('/');
    // Text with no slash, a leading slash or a trailing slash is rejected, so "owner", "/repo" and
    // "owner/" fail; "owner/group/repo" splits at the first slash into "owner" and "group/repo".
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
        return Fail("invalid repository format: " + Quote(text));
    }
    return std::make_pair(std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)));
}

std::string profileDirName(std::string_view provider, std::string_view profile, std::string_view defaultProfile) {
    // With default profile "default" under github, profile "default" gives "github" and profile
    // "work" gives "github-work".
    if (profile == defaultProfile) return std::string(provider);
    return std::string(provider) + "-" + std::string(profile);
}

std::string pathIndexKey(std::string_view provider, std::string_view owner, std::string_view repo) {
    return std::string(provider) + "/" + std::string(owner) + "/" + std::string(repo);
}

std::vector<std::string> defaultServicesForProvider(std::string_view provider) {
    // Only the exact name "github" has services; any other provider gets an empty list.
    if (provider == "github") return {"issues"};
    return {};
}

std::vector<std::string> servicesForProject(std::string_view provider, bool pulls) {
    auto services = defaultServicesForProvider(provider);
    // The pulls flag counts only for github.
    if (provider == "github" && pulls) services.emplace_back("pulls");
    return services;
}

Result<ProjectMappings> buildProjectMappings(const config::Projects& projects, const config::ProfilesConfig& profiles,
                                             std::shared_ptr<core::ItemReader> reader, const std::string& shadowDir,
                                             const PathIndexMap* live,
                                             const std::optional<config::PollingConfig>& globalPolling) {
    ProjectMappings out;
    // Warnings go to the default logger; the function takes no logger of its own.
    const logging::Logger log = logging::Default();
    for (const auto& entry : projects.ListProjectsOrdered()) {
        fuse::ProjectMapping mapping;
        for (const auto& profileName : entry.Project.GetEffectiveProfiles()) {
            auto [profile, found] = profiles.GetProfile(profileName);
            // A profile name that is not configured is skipped without a warning.
            if (!found) continue;
            if (profile.Provider.empty()) {
                log.Warn("profile has empty provider, skipping", {{"profile", profileName}});
                continue;
            }
            // Parsed per profile, so a project none of whose profiles is usable never has its
            // repository checked; a malformed one fails the whole build, not just this project.
            auto repo = parseRepository(entry.Project.Repository);
            if (!repo) return Fail(Wrap("project " + Quote(entry.Name), repo.error()));
            const auto& [owner, name] = *repo;
            const std::string& provider = profile.Provider;
            const auto services = servicesForProject(
                provider, config::ResolvePollingConfig(entry.Project.Polling, globalPolling).PullsEnabled());
            const std::string key = pathIndexKey(provider, owner, name);
            // Profiles on the same repository, such as two pointing at "octo/app", share key
            // "github/octo/app"; the index is opened once, with the services of the first profile
            // that reaches the key.
            auto it = out.PathIndexes.find(key);
            if (it == out.PathIndexes.end()) {
                std::shared_ptr<github::PathIndex> index;
                if (live != nullptr) {
                    // A live index is reused as it is, keeping what the running poller recorded.
                    if (auto found = live->find(key); found != live->end()) index = found->second;
                }
                // A live entry holding a null pointer also falls through to opening the index.
                if (!index)
                    index = github::OpenPathIndex(shadowDir, reader.get(), provider, owner, name, services, log);
                it = out.PathIndexes.emplace(key, std::move(index)).first;
            }
            // Each resolver gets its own profile's services but the index shared under the
            // repository key.
            mapping.Profiles[profileDirName(provider, profileName, profiles.DefaultProfile)] = fuse::ProfileMapping{
                std::make_shared<github::PathResolver>(reader, it->second, provider, owner, name, services)};
        }
        // A project with no usable profile gets no directory.
        if (!mapping.Profiles.empty()) out.Projects[entry.Name] = std::move(mapping);
    }
    return out;
}

void createProjectSymlinks(const config::Projects& projects, const logging::Logger& logger) {
    for (const auto& entry : projects.ListProjectsOrdered()) {
        // Every working tree of the project links to the same directory.
        for (const std::string& link : entry.Project.AllSymlinks()) {
            const std::string& target = entry.Project.RealPath;
            // An empty link path or an empty RealPath is skipped silently.
            if (link.empty() || target.empty()) continue;
            auto kind = util::LstatKind(link);
            if (!kind) {
                logger.Warn("failed to stat symlink path",
                            {{"project", entry.Name}, {"path", link}, {"error", kind.error()}});
                continue;
            }
            // A missing path goes straight to creating the link.
            if (*kind != util::FileKind::Missing) {
                if (*kind != util::FileKind::Symlink) {
                    logger.Warn("cannot create symlink: path already exists and is not a symlink",
                                {{"project", entry.Name}, {"path", link}});
                    continue;
                }
                // A link that already points at the target is left untouched and not logged; an
                // unreadable link is treated as pointing elsewhere and replaced.
                if (auto current = util::ReadLink(link); current && *current == target) continue;
                if (auto removed = util::RemoveFile(link); !removed) {
                    logger.Warn("failed to remove existing symlink",
                                {{"project", entry.Name}, {"symlink", link}, {"error", removed.error()}});
                    continue;
                }
            }
            // MakeSymlink takes the target first and the link's own path second.
            if (auto made = util::MakeSymlink(target, link); !made) {
                logger.Warn("failed to create symlink",
                            {{"project", entry.Name}, {"symlink", link}, {"target", target}, {"error", made.error()}});
                continue;
            }
            // Only newly created links are logged.
            logger.Info("symlink created", {{"project", entry.Name}, {"symlink", link}, {"target", target}});
        }
    }
}

}  // namespace ruvo::daemon
