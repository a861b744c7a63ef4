/*
 * Holds registered projects in a name-keyed map plus a separate Order list of names, and moves
 * them to and from YAML text. AddProject appends to Order, RemoveProject drops the first matching
 * Order entry, and UpdateProject leaves Order alone. ListProjectsOrdered walks Order when it is
 * non-empty and otherwise falls back to name order. The Find methods scan the map in name order
 * and return the first match. Loading treats a missing file as empty, decodes with DecodeProjects
 * and DecodeProject, and wraps errors with the path; saving goes through EncodeProjects and
 * replaces the file atomically.
 */
#include "config/projects.hpp"

#include <algorithm>
#include <set>

#include "config/paths.hpp"
#include "config/yaml_codec.hpp"
#include "util/file.hpp"

namespace ruvo::config {

using namespace yamlcodec;

// Returns a copy; write changes back with UpdateProject.
std::pair<Project, bool> Projects::GetProject(const std::string& name) const {
    auto it = ProjectMap.find(name);
    if (it == ProjectMap.end()) return {Project{}, false};
    return {it->second, true};
}

// The duplicate check comes before any change, so each successful add appends the name to Order
// exactly once.
Status Projects::AddProject(const std::string& name, Project project) {
    if (ProjectMap.contains(name)) return Fail("project " + Quote(name) + " already exists");
    ProjectMap.emplace(name, std::move(project));
    Order.push_back(name);
    return Ok();
}

// Replaces the whole project and keeps its position in Order unchanged.
Status Projects::UpdateProject(const std::string& name, Project project) {
    auto it = ProjectMap.find(name);
    if (it == ProjectMap.end()) return Fail("project " + Quote(name) + " not found");
    it->second = std::move(project);
    return Ok();
}

Status Projects::RemoveProject(const std::string& name) {
    auto it = ProjectMap.find(name);
    if (it == ProjectMap.end()) return Fail("project " + Quote(name) + " not found");
    ProjectMap.erase(it);
    // Only the first occurrence in Order is erased. A name repeated in a loaded file keeps its
    // later copies, which ListProjectsOrdered then skips because the map no longer holds that
    // name.
    if (auto o = std::find(Order.begin(), Order.end(), name); o != Order.end()) Order.erase(o);
    return Ok();
}

std::vector<ProjectEntry> Projects::ListProjectsOrdered() const {
    std::vector<ProjectEntry> out;
    // A non-empty Order is taken as the whole listing, so projects missing from it are left out:
    // map {a, b} with Order [b] lists only b.
    if (!Order.empty()) {
        for (const auto& name : Order) {
            if (auto it = ProjectMap.find(name); it != ProjectMap.end()) out.push_back({name, it->second});
        }
        return out;
    }
    for (const auto& [name, p] : ProjectMap) out.push_back({name, p});  // std::map: byte order
    return out;
}

// The map is walked in name order, so when two projects share a repository, the one with the
// smallest name is returned.
std::tuple<std::string, Project, bool> Projects::FindByRepository(const std::string& repository) const {
    for (const auto& [name, p] : ProjectMap) {
        if (p.Repository == repository) return {name, p, true};
    }
    return {"", Project{}, false};
}

// Only the primary Symlink is compared. Unlike HasSymlink, an empty path is not rejected here, so
// it matches the first project whose Symlink is empty.
std::tuple<std::string, Project, bool> Projects::FindBySymlink(const std::string& path) const {
    for (const auto& [name, p] : ProjectMap) {
        if (p.Symlink == path) return {name, p, true};
    }
    return {"", Project{}, false};
}

// Goes through HasSymlink, so an empty path never matches.
std::tuple<std::string, Project, bool> Projects::FindByAnySymlink(const std::string& path) const {
    for (const auto& [name, p] : ProjectMap) {
        if (p.HasSymlink(path)) return {name, p, true};
    }
    return {"", Project{}, false};
}

// Repeats are kept: a path stored both as Symlink and in ExtraSymlinks is listed twice.
std::vector<std::string> Project::AllSymlinks() const {
    std::vector<std::string> out;
    if (!Symlink.empty()) out.push_back(Symlink);
    out.insert(out.end(), ExtraSymlinks.begin(), ExtraSymlinks.end());
    return out;
}

bool Project::HasSymlink(const std::string& path) const {
    // Rejecting the empty path first stops an unset Symlink from matching.
    if (path.empty()) return false;
    return Symlink == path || std::find(ExtraSymlinks.begin(), ExtraSymlinks.end(), path) != ExtraSymlinks.end();
}

// Returns the names, in name order, of projects whose Profiles list holds exactly this string; an
// empty vector means none does.
std::vector<std::string> Projects::FindByProfiles(const std::string& profile) const {
    std::vector<std::string> out;
    for (const auto& [name, p] : ProjectMap) {
        if (std::find(p.Profiles.begin(), p.Profiles.end(), profile) != p.Profiles.end()) out.push_back(name);
    }
    return out;
}

namespace {

// An absent node gives a default Project, and unknown keys are ignored. unknown_profile and
// polling return their own errors directly; the string fields set st, which is checked after the
// chain.
Result<Project> DecodeProject(const YAML::Node& node) {
    Project p;
    if (IsAbsent(node)) return p;
    if (!node.IsMap()) return Fail(DecodeError(node, "cannot unmarshal into config.Project: not a mapping"));
    for (const auto& kv : node) {
        const std::string key = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        Status st;
        if (key == "repository")
            st = ReadOptionalString(v, p.Repository);
        else if (key == "realPath")
            st = ReadOptionalString(v, p.RealPath);
        else if (key == "symlink")
            st = ReadOptionalString(v, p.Symlink);
        else if (key == "extra_symlinks")
            st = ReadStringList(v, p.ExtraSymlinks);
        else if (key == "profiles")
            st = ReadStringList(v, p.Profiles);
        else if (key == "unknown_profile" && !IsAbsent(v)) {
            // An explicit null unknown_profile is skipped by the condition above and keeps the
            // default false.
            auto b = ReadBool(v);
            if (!b) return Fail(b.error());
            p.UnknownProfile = *b;
        } else if (key == "polling" && !IsAbsent(v)) {
            // Uses the same polling reader as the settings decoder, so both files accept the same
            // polling keys.
            auto pc = ReadPolling(v);
            if (!pc) return Fail(pc.error());
            p.Polling = *pc;
        }
        if (!st) return Fail(st.error());
    }
    return p;
}

// Only the projects and order keys are read. They are decoded independently, so Order may name
// projects missing from the map or repeat names, and nothing here reconciles them.
Result<Projects> DecodeProjects(const std::string& text) {
    Projects out;
    auto root = util::LoadYaml(text);
    if (!root) return Fail(root.error());
    if (IsAbsent(*root)) return out;
    if (!root->IsMap()) return Fail(DecodeError(*root, "cannot unmarshal into config.Projects: not a mapping"));
    for (const auto& kv : *root) {
        const std::string key = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        if (key == "projects" && !IsAbsent(v)) {
            if (!v.IsMap()) return Fail(DecodeError(v, "cannot unmarshal into map of projects: not a mapping"));
            for (const auto& pkv : v) {
                auto name = ReadString(pkv.first, "project name");
                if (!name) return Fail(name.error());
                auto p = DecodeProject(pkv.second);
                if (!p) return Fail(p.error());
                // Assigning by name means the last decoded copy of a repeated project name wins.
                out.ProjectMap[*name] = *p;
            }
        } else if (key == "order") {
            if (auto st = ReadStringList(v, out.Order); !st) return Fail(st.error());
        }
    }
    return out;
}

}  // namespace

Result<Projects> LoadProjects() {
    const std::string path = ProjectsPath();
    if (path.empty()) return Fail("failed to determine projects path: home directory not found");
    return LoadProjectsFrom(path);
}

Result<Projects> LoadProjectsFrom(const std::string& path) {
    auto data = util::ReadFile(path);
    if (!data) {
        // A missing file gives an empty map and an empty Order, so listing falls back to name
        // order.
        if (data.error().Is(ErrNotExist)) return Projects{};
        return Fail(data.error());
    }
    // What is wrong with the text names the file.
    auto out = DecodeProjects(*data);
    // InFile adds the file label and path to the decode error.
    if (!out) return Fail(InFile("projects file", path, out.error()));
    return out;
}

// repository, realPath and symlink are written even when empty, so every entry carries all three.
// The optional keys below are omitted when unset. Entries follow map name order, so registration
// order survives only through the order list.
std::string EncodeProjects(const Projects& projects) {
    using util::YamlNode;
    YamlNode root = YamlNode::Map();
    if (!projects.ProjectMap.empty()) {
        YamlNode map = YamlNode::Map();
        for (const auto& [name, p] : projects.ProjectMap) {
            YamlNode n = YamlNode::Map();
            n.Add("repository", YamlNode::Str(p.Repository));
            n.Add("realPath", YamlNode::Str(p.RealPath));
            n.Add("symlink", YamlNode::Str(p.Symlink));
            if (!p.ExtraSymlinks.empty()) {
                YamlNode seq = YamlNode::Seq();
                for (const auto& link : p.ExtraSymlinks) seq.Push(YamlNode::Str(link));
                n.Add("extra_symlinks", std::move(seq));
            }
            if (!p.Profiles.empty()) {
                YamlNode seq = YamlNode::Seq();
                for (const auto& prof : p.Profiles) seq.Push(YamlNode::Str(prof));
                n.Add("profiles", std::move(seq));
            }
            // Only true is written; an absent key decodes back as the default false.
            if (p.UnknownProfile) n.Add("unknown_profile", YamlNode::Plain("true"));
            if (p.Polling) n.Add("polling", EncodePolling(*p.Polling));
            map.Add(name, std::move(n));
        }
        root.Add("projects", std::move(map));
    }
    // An empty Order writes no key, which loads back empty and so lists projects by name.
    if (!projects.Order.empty()) {
        YamlNode seq = YamlNode::Seq();
        for (const auto& name : projects.Order) seq.Push(YamlNode::Str(name));
        root.Add("order", std::move(seq));
    }
    return util::EmitYaml(root);
}

Status SaveProjects(const Projects& projects) {
    const std::string path = ProjectsPath();
    if (path.empty()) return Fail("failed to determine projects path: home directory not found");
    return SaveProjectsTo(projects, path);
}

Status SaveProjectsTo(const Projects& projects, const std::string& path) {
    // Parent 0755 and file 0644, wider than the profiles file's 0600, since a Project holds paths,
    // names and polling settings but no token fields.
    if (auto st = util::MakeDirs(util::DirName(path), 0755); !st) return st;
    // The user's registrations: flushed; a linked file stays linked.
    return util::WriteFileAtomic(path, EncodeProjects(projects), 0644,
                                 {.Durability = util::Durability::Synced, .Links = util::LinkHandling::Follow});
}

}  // namespace ruvo::config
