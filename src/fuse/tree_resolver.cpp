#include "fuse/tree_resolver.hpp"

#include <mutex>

namespace ruvo::fuse {

namespace {

Node dirNode() { return Node{NodeDir, {}, 0, util::Time()}; }

Node resolvedNodeToNode(core::ResolvedNode&& n) {
    if (n.IsDir) return Node{NodeDir, {}, 0, n.ModTime};
    return Node{NodeFile, std::move(n.Content), n.Size, n.ModTime};
}

// The path resolver of a provider directory, or null.
core::PathResolver* getProfileMapping(const ProjectMap& projects, const std::string& project,
                                      const std::string& profile) {
    auto p = projects.find(project);
    if (p == projects.end()) return nullptr;
    auto m = p->second.Profiles.find(profile);
    if (m == p->second.Profiles.end()) return nullptr;
    return m->second.PathResolver.get();
}

Result<std::vector<DirEntry>> listFromPathResolver(core::PathResolver& resolver, std::string_view rest) {
    auto entries = resolver.ListChildren(rest);
    if (!entries) return Fail(std::move(entries.error()));
    std::vector<DirEntry> out;
    out.reserve(entries->size());
    for (auto& e : *entries) {
        out.push_back(DirEntry{std::move(e.Name), e.IsDir ? NodeDir : NodeFile, e.Size, e.ModTime});
    }
    return out;
}

}  // namespace

ParsedPath ParsePath(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    ParsedPath out;
    if (path.empty()) return out;

    std::vector<std::string_view> segs;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return ParsedPath{PathLevel::PathInvalid, {}, {}, {}};
        segs.push_back(seg);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    out.Project = std::string(segs[0]);
    if (segs.size() == 1) {
        out.Level = PathLevel::PathProject;
        return out;
    }
    out.Profile = std::string(segs[1]);
    if (segs.size() == 2) {
        out.Level = PathLevel::PathProfile;
        return out;
    }
    out.Level = PathLevel::PathInside;
    // The rest is the original text from the third segment on.
    out.Rest = std::string(path.substr(static_cast<size_t>(segs[2].data() - path.data())));
    return out;
}

TreeResolver::TreeResolver(ProjectMap projects) : projects_(std::make_shared<const ProjectMap>(std::move(projects))) {}

void TreeResolver::SetProjects(ProjectMap projects) {
    auto next = std::make_shared<const ProjectMap>(std::move(projects));
    std::unique_lock lock(mu_);
    projects_.swap(next);
    // The old map is released after the lock, when `next` goes out of scope.
    lock.unlock();
}

std::shared_ptr<const ProjectMap> TreeResolver::getProjects() const {
    std::shared_lock lock(mu_);
    return projects_;
}

Result<Node> TreeResolver::Resolve(std::string_view path) {
    ParsedPath p = ParsePath(path);
    const auto projects = getProjects();
    switch (p.Level) {
        case PathLevel::PathRoot: return dirNode();
        case PathLevel::PathProject:
            if (projects->contains(p.Project)) return dirNode();
            return Fail(ErrNotFound);
        case PathLevel::PathProfile:
            if (getProfileMapping(*projects, p.Project, p.Profile) != nullptr) return dirNode();
            return Fail(ErrNotFound);
        case PathLevel::PathInside: {
            core::PathResolver* r = getProfileMapping(*projects, p.Project, p.Profile);
            if (r == nullptr) return Fail(ErrNotFound);
            auto n = r->Resolve(p.Rest);
            if (!n) return Fail(std::move(n.error()));
            return resolvedNodeToNode(std::move(*n));
        }
        case PathLevel::PathInvalid: break;
    }
    return Fail(ErrNotFound);
}

Result<std::vector<DirEntry>> TreeResolver::ListChildren(std::string_view path) {
    ParsedPath p = ParsePath(path);
    const auto projects = getProjects();
    switch (p.Level) {
        case PathLevel::PathRoot: {
            // std::map keeps names in ascending byte order.
            std::vector<DirEntry> out;
            out.reserve(projects->size());
            for (const auto& [name, _] : *projects) out.push_back(DirEntry{name, NodeDir, 0, util::Time()});
            return out;
        }
        case PathLevel::PathProject: {
            auto it = projects->find(p.Project);
            if (it == projects->end()) return Fail(ErrNotFound);
            std::vector<DirEntry> out;
            for (const auto& [name, _] : it->second.Profiles) out.push_back(DirEntry{name, NodeDir, 0, util::Time()});
            return out;
        }
        case PathLevel::PathProfile:
        case PathLevel::PathInside: {
            core::PathResolver* r = getProfileMapping(*projects, p.Project, p.Profile);
            if (r == nullptr) return Fail(ErrNotFound);
            return listFromPathResolver(*r, p.Rest);
        }
        case PathLevel::PathInvalid: break;
    }
    return Fail(ErrNotFound);
}

}  // namespace ruvo::fuse
