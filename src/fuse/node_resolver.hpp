// The filesystem's view of the mounted tree: nodes, listing entries and the
// NodeResolver that answers them for absolute mount paths ("/",
// "/widgets/github/issues/open/42.md").
//
// Absence is reported with ErrNotFound (possibly wrapped); every other error
// is a failure. Implementations are called from many FUSE threads at once and
// must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::fuse {

enum class NodeType : int { NodeDir = 0, NodeFile = 1 };
inline constexpr NodeType NodeDir = NodeType::NodeDir;
inline constexpr NodeType NodeFile = NodeType::NodeFile;

// The result of resolving one path. Directories have no content, size 0 and
// the zero time unless their resolver says otherwise.
struct Node {
    NodeType Type = NodeDir;
    std::string Content;
    int64_t Size = 0;
    util::Time ModTime;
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
};

}  // namespace ruvo::fuse
