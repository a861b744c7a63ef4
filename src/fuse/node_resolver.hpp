// The filesystem's view of the mounted tree: nodes, listing entries and the
// NodeResolver that answers them for absolute mount paths ("/",
// "/widgets/github/issues/open/42.md").
//
// Absence is reported with ErrNotFound (possibly wrapped); every other error
// is a failure. Implementations are called from many FUSE threads at once and
// must be safe for concurrent use.
//
// Stat (attributes for Getattr and Opendir) and Open (the content of a file
// being opened, as a source read on demand) must agree with Resolve; the
// defaults call it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/path_resolver.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::fuse {

enum class NodeType : int { NodeDir = 0, NodeFile = 1 };
inline constexpr NodeType NodeDir = NodeType::NodeDir;
inline constexpr NodeType NodeFile = NodeType::NodeFile;

// The result of resolving one path. Directories have no content, size 0 and
// the zero time unless their resolver says otherwise. A file carries Content
// from Resolve, a Source from Open, and neither from Stat.
struct Node {
    NodeType Type = NodeDir;
    std::string Content;
    int64_t Size = 0;
    util::Time ModTime;
    std::shared_ptr<const core::ContentSource> Source;
    uint64_t Revision = 0;  // see core::ResolvedNode
};

// One child in a listing.
struct DirEntry {
    std::string Name;
    NodeType Type = NodeDir;
    int64_t Size = 0;
    util::Time ModTime;
};

class NodeResolver {
public:
    virtual ~NodeResolver() = default;
    virtual Result<Node> Resolve(std::string_view path) = 0;
    virtual Result<std::vector<DirEntry>> ListChildren(std::string_view path) = 0;

    // Resolve without the content.
    virtual Result<Node> Stat(std::string_view path) {
        auto node = Resolve(path);
        if (node) node->Content = std::string();
        return node;
    }
    // Resolve with a file's content as a Source.
    virtual Result<Node> Open(std::string_view path) {
        auto node = Resolve(path);
        if (node && node->Type == NodeFile) node->Source = core::StringContent(std::exchange(node->Content, {}));
        return node;
    }
    // Whether the answers for `path` come from memory right now, so that
    // the caller need not guard against a slow store. False when unsure.
    virtual bool InMemory(std::string_view path) {
        (void)path;
        return false;
    }
};

}  // namespace ruvo::fuse
