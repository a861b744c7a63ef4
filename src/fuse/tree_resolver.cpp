/*
 * Answers the mount's three fixed levels from an immutable project map and hands every path below
 * a provider directory to that profile's core::PathResolver. parseView splits a path into level,
 * project, profile and rest as views into the caller's text. resolve and ListChildren take a
 * shared pointer to the current map under the reader lock and then switch on the level, so
 * SetProjects can swap maps while lookups finish on the map they took. Resolve, Stat and Open
 * differ only in which path-resolver method they call inside a provider directory.
 */
#include "fuse/tree_resolver.hpp"

namespace ruvo::fuse {

namespace {

// Fixed-level directories carry no content, size 0 and the zero time.
Node dirNode() { return Node{NodeDir, {}, 0, util::Time(), nullptr}; }

Node resolvedNodeToNode(core::ResolvedNode&& n) {
    // A directory from the path resolver keeps its modification time but not its content, size or
    // source; a file's content and source are moved out of `n`.
    if (n.IsDir) return Node{NodeDir, {}, 0, n.ModTime, nullptr};
    return Node{NodeFile, std::move(n.Content), n.Size, n.ModTime, std::move(n.Source), n.Revision};
}

// The path resolver of a provider directory, or null.
core::PathResolver* getProfileMapping(const ProjectMap& projects, std::string_view project, std::string_view profile) {
    // The std::less<> comparator lets find take a string_view without building a std::string.
    auto p = projects.find(project);
    if (p == projects.end()) return nullptr;
    auto m = p->second.Profiles.find(profile);
    if (m == p->second.Profiles.end()) return nullptr;
    return m->second.PathResolver.get();
}

// Errors from the path resolver are passed on unchanged, so a wrapped ErrNotFound stays
// recognisable to the caller.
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

// ParsePath without copies: the parts point into the given path.
struct PathView {
    PathLevel Level = PathLevel::PathRoot;
    std::string_view Project, Profile, Rest;
};

// Example: "/a/b/c/d/" trims to "a/b/c/d"; segments a, b, c, d give Project "a", Profile "b", Rest
// "c/d", count 4 and PathInside.
PathView parseView(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    PathView out;
    if (path.empty()) return out;

    // Every segment is checked; the first two are kept, the rest is the
    // original text from the third segment on.
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // Segments inside Rest are checked too, so "/p/q/x//y" or "/p/q/../r" becomes PathInvalid
        // instead of reaching the path resolver.
        if (seg.empty() || seg == "." || seg == "..") return PathView{PathLevel::PathInvalid, {}, {}, {}};
        if (count == 0) {
            out.Project = seg;
        } else if (count == 1) {
            out.Profile = seg;
        } else if (count == 2) {
            // Rest is the remaining text as written, so no join is needed.
            out.Rest = path.substr(start);
        }
        ++count;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // count is at least 1 here because an empty path returned PathRoot above.
    out.Level = count == 1 ? PathLevel::PathProject : count == 2 ? PathLevel::PathProfile : PathLevel::PathInside;
    return out;
}

}  // namespace

ParsedPath ParsePath(std::string_view path) {
    const PathView v = parseView(path);
    // The views are copied so the result outlives `path`.
    return ParsedPath{v.Level, std::string(v.Project), std::string(v.Profile), std::string(v.Rest)};
}

TreeResolver::TreeResolver(ProjectMap projects) : projects_(std::make_shared<const ProjectMap>(std::move(projects))) {}

void TreeResolver::SetProjects(ProjectMap projects) {
    // The map is built before the lock is taken, so the writer holds it only for the swap.
    auto next = std::make_shared<const ProjectMap>(std::move(projects));
    util::WriterLock lock(mu_);
    // After the swap `next` holds the old map; readers that copied the old pointer keep it alive
    // until they finish.
    projects_.swap(next);
    // The old map is released after the lock, when `next` goes out of scope.
    lock.Unlock();
}

std::shared_ptr<const ProjectMap> TreeResolver::getProjects() const {
    // A copy of the pointer is returned, so the caller keeps that map alive after the lock is
    // released.
    util::ReaderLock lock(mu_);
    return projects_;
}

Result<Node> TreeResolver::Resolve(std::string_view path) { return resolve(path, Want::Content); }

Result<Node> TreeResolver::Stat(std::string_view path) { return resolve(path, Want::Attributes); }

Result<Node> TreeResolver::Open(std::string_view path) { return resolve(path, Want::Source); }

bool TreeResolver::InMemory(std::string_view path) {
    const PathView p = parseView(path);
    // The root, project level and invalid paths are answered from the map alone.
    if (p.Level != PathLevel::PathProfile && p.Level != PathLevel::PathInside) return true;
    const auto projects = getProjects();
    core::PathResolver* r = getProfileMapping(*projects, p.Project, p.Profile);
    // An unknown profile is answered ErrNotFound from the map, so it also counts as in memory.
    return r == nullptr || r->InMemory();
}

Result<Node> TreeResolver::resolve(std::string_view path, Want want) {
    const PathView p = parseView(path);
    const auto projects = getProjects();
    switch (p.Level) {
        // The root exists even when the map is empty.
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
            // Want picks the path-resolver call: Resolve for content, Stat for attributes, Open
            // for a source.
            auto n = want == Want::Content      ? r->Resolve(p.Rest)
                     : want == Want::Attributes ? r->Stat(p.Rest)
                                                : r->Open(p.Rest);
            if (!n) return Fail(std::move(n.error()));
            return resolvedNodeToNode(std::move(*n));
        }
        // An invalid path is reported as absent, the same as an unknown one.
        case PathLevel::PathInvalid: break;
    }
    return Fail(ErrNotFound);
}

Result<std::vector<DirEntry>> TreeResolver::ListChildren(std::string_view path) {
    const PathView p = parseView(path);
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
            // Provider directories are listed in ascending byte order of their names, like
            // projects.
            for (const auto& [name, _] : it->second.Profiles) out.push_back(DirEntry{name, NodeDir, 0, util::Time()});
            return out;
        }
        case PathLevel::PathProfile:
        // A provider directory itself lists its path resolver with an empty Rest.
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
