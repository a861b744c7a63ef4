// The projects file projects.yaml: registered working trees, each bound to a
// GitHub repository and profiles, plus the registration order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/settings.hpp"
#include "util/error.hpp"

namespace ruvo::config {

struct Project {
    std::string Repository;  // owner/repo
    std::string RealPath;    // the project's directory inside the mount
    std::string Symlink;     // the .ruvo link in the working tree
    std::vector<std::string> Profiles;
    bool UnknownProfile = false;
    std::optional<PollingConfig> Polling;
    // The .ruvo links of further working trees of the same repository (git
    // worktrees, other checkouts) that share this project; key
    // `extra_symlinks` (written after `symlink`), omitted when empty. Last
    // here so that positional initialisers keep their meaning.
    std::vector<std::string> ExtraSymlinks;

    // The Profiles list (empty when there is none).
    const std::vector<std::string>& GetEffectiveProfiles() const { return Profiles; }
    // Symlink (when set) followed by ExtraSymlinks: every link to the project.
    std::vector<std::string> AllSymlinks() const;
    // Whether `path` is Symlink or one of ExtraSymlinks.
    bool HasSymlink(const std::string& path) const;
    friend bool operator==(const Project&, const Project&) = default;
};

struct ProjectEntry {
    std::string Name;
    config::Project Project;
};

struct Projects {
    std::map<std::string, Project> ProjectMap;  // the `projects` key
    std::vector<std::string> Order;

    std::pair<Project, bool> GetProject(const std::string& name) const;
    // Fails with "project \"x\" already exists".
    Status AddProject(const std::string& name, Project project);
    // Fails with "project \"x\" not found".
    Status UpdateProject(const std::string& name, Project project);
    Status RemoveProject(const std::string& name);
    // Projects in Order (skipping names without a project, repeating
    // repeated names); all projects by name when Order is empty.
    std::vector<ProjectEntry> ListProjectsOrdered() const;
    const std::map<std::string, Project>& ListProjects() const { return ProjectMap; }
    size_t Count() const { return ProjectMap.size(); }
    // (name, project, found); exact text comparison.
    std::tuple<std::string, Project, bool> FindByRepository(const std::string& repository) const;
    std::tuple<std::string, Project, bool> FindBySymlink(const std::string& path) const;
    // As FindBySymlink, but also matching a project's ExtraSymlinks.
    std::tuple<std::string, Project, bool> FindByAnySymlink(const std::string& path) const;
    std::vector<std::string> FindByProfiles(const std::string& profile) const;
};

Result<Projects> LoadProjects();
Result<Projects> LoadProjectsFrom(const std::string& path);
Status SaveProjects(const Projects& projects);
// Writes the file with mode 0644 in a 0755 directory.
Status SaveProjectsTo(const Projects& projects, const std::string& path);
std::string EncodeProjects(const Projects& projects);

}  // namespace ruvo::config
