// From the registered projects and profiles to the mounted tree: one
// directory per project, one provider directory per profile, each served by
// a GitHub path resolver over the repository's path index; and the `.ruvo`
// link in every registered working tree.
//
// Both functions run on one thread at a time (start-up, after a mount, on a
// reload) and build new maps each time; nothing is shared with the running
// filesystem until the caller installs the result.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "core/item.hpp"
#include "fuse/tree_resolver.hpp"
#include "github/path_index.hpp"
#include "logging/logger.hpp"
#include "util/error.hpp"

namespace ruvo::daemon {

// Path-index key -> index; one index per provider/owner/repository.
using PathIndexMap = std::map<std::string, std::shared_ptr<github::PathIndex>>;

struct ProjectMappings {
    fuse::ProjectMap Projects;
    PathIndexMap PathIndexes;
};

// Builds the tree (`globalPolling`: the settings file's polling section,
// which with each project's own says whether it serves pull requests).
// Missing profiles are skipped silently, profiles without a
// provider with a warning; only a malformed repository text fails, with
// "project \"<name>\": invalid repository format: \"<text>\"". A repository
// whose key is in `live` keeps that index (a reload must not lose what the
// running poller recorded since the file was written); others are loaded
// from their files or rebuilt from the store.
Result<ProjectMappings> buildProjectMappings(const config::Projects& projects, const config::ProfilesConfig& profiles,
                                             std::shared_ptr<core::ItemReader> reader, const std::string& shadowDir,
                                             const PathIndexMap* live = nullptr,
                                             const std::optional<config::PollingConfig>& globalPolling = std::nullopt);

// Points each project's link at its directory in the mount; problems are
// logged per project and never stop the others.
void createProjectSymlinks(const config::Projects& projects, const logging::Logger& logger);

// "owner/repo" -> (owner, repo); the repository part may hold further
// slashes. Error: "invalid repository format: \"<text>\"".
Result<std::pair<std::string, std::string>> parseRepository(std::string_view text);

// "github" for the default profile, else "github-<profile>".
std::string profileDirName(std::string_view provider, std::string_view profile, std::string_view defaultProfile);
// "<provider>/<owner>/<repo>".
std::string pathIndexKey(std::string_view provider, std::string_view owner, std::string_view repo);
// The services a provider serves: {"issues"} for github, none otherwise.
std::vector<std::string> defaultServicesForProvider(std::string_view provider);
// The services a project's provider directory serves: the provider's, and
// "pulls" for github while the project's polling settings keep pull requests.
std::vector<std::string> servicesForProject(std::string_view provider, bool pulls);

}  // namespace ruvo::daemon
