// The provider side of the mounted tree: a PathResolver lists and resolves
// paths relative to one provider directory ("issues/open/42.md").
//
// Paths are "/"-separated, without leading or trailing "/"; ListChildren also
// takes the empty path (the provider directory itself). Names that do not
// exist give ErrNotFound (possibly wrapped); any other error is a failure.
// Implementations are called from many filesystem threads at once and must be
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::core {

struct DirEntry {
    std::string Name;
    bool IsDir = false;
    int64_t Size = 0;
    util::Time ModTime;
};

// A resolved path. A directory has no content, size 0 and the zero time.
struct ResolvedNode {
    bool IsDir = false;
    std::string Content;
    int64_t Size = 0;
    util::Time ModTime;
};

class PathResolver {
public:
    virtual ~PathResolver() = default;
    virtual Result<std::vector<DirEntry>> ListChildren(std::string_view path) = 0;
    virtual Result<ResolvedNode> Resolve(std::string_view path) = 0;
};

}  // namespace ruvo::core
