// TreeResolver: the three fixed levels of the mount above the provider
// content. The root lists projects, a project lists its provider directories
// ("github", "github-work"), and everything below a provider directory is
// answered by that profile's core::PathResolver.
//
// Thread safety: Resolve and ListChildren run on many FUSE threads at once.
// mu_ guards only the reference to the project map; SetProjects swaps in a
// complete, newly built map that is never modified afterwards, so readers
// work on the map they took without holding the lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/path_resolver.hpp"
#include "fuse/node_resolver.hpp"
#include "util/mutex.hpp"

namespace ruvo::fuse {

struct ProfileMapping {
    std::shared_ptr<core::PathResolver> PathResolver;
};

struct ProjectMapping {
    // Provider directory name -> profile.
    std::map<std::string, ProfileMapping, std::less<>> Profiles;
};

// Project name -> mapping.
using ProjectMap = std::map<std::string, ProjectMapping, std::less<>>;

enum class PathLevel : int {
    PathRoot = 0,     // the mount root
    PathProject = 1,  // /<project>
    PathProfile = 2,  // /<project>/<provider directory>
    PathInside = 3,   // anything below a provider directory
    PathInvalid = 4,  // an empty, "." or ".." segment
};

struct ParsedPath {
    PathLevel Level = PathLevel::PathRoot;
    std::string Project;
    std::string Profile;
    std::string Rest;  // segments below the provider directory, "/"-joined
};

// Splits a mount path into its levels. Leading and trailing "/" are ignored.
ParsedPath ParsePath(std::string_view path);

class TreeResolver : public NodeResolver {
public:
    explicit TreeResolver(ProjectMap projects = {});

    // Replaces the whole map. Resolutions already running finish on the old one.
    void SetProjects(ProjectMap projects);

    Result<Node> Resolve(std::string_view path) override;
    Result<std::vector<DirEntry>> ListChildren(std::string_view path) override;
    Result<Node> Stat(std::string_view path) override;
    Result<Node> Open(std::string_view path) override;
    // The fixed levels always are; below a provider directory, as its
    // resolver says.
    bool InMemory(std::string_view path) override;

private:
    enum class Want { Content, Attributes, Source };
    Result<Node> resolve(std::string_view path, Want want);
    std::shared_ptr<const ProjectMap> getProjects() const;

    mutable util::SharedMutex mu_;
    std::shared_ptr<const ProjectMap> projects_ RUVO_GUARDED_BY(mu_);
};

}  // namespace ruvo::fuse
