// The GitHub side of the mounted tree below one provider directory:
//
//   <service>/                       directory (one per configured service)
//   <service>/.index.json            hidden: all issues of the service
//   <service>/{open,closed}/         state directories
//   <service>/<state>/.index.json    hidden: the issues of that state
//   <service>/<state>/<id>.md        one issue as Markdown
//
// The path index says which identifiers sit in which state directory; the
// items come from the shadow store and are rendered on every call. Listings
// report exact file sizes; a memo keyed by the identity of the stored bytes
// (a new write makes new bytes) spares decoding unchanged items again.
//
// Safe for concurrent use by many filesystem threads: the resolver's only
// mutable state is the size memo, guarded by memoMu_.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/item.hpp"
#include "core/path_resolver.hpp"
#include "github/path_index.hpp"
#include "github/render.hpp"

namespace ruvo::github {

class PathResolver : public core::PathResolver {
public:
    // `reader` and `index` are shared with the daemon (and the poll target).
    PathResolver(std::shared_ptr<core::ItemReader> reader, std::shared_ptr<PathIndex> index, std::string provider,
                 std::string owner, std::string repo, std::vector<std::string> services = {"issues"});

    Result<std::vector<core::DirEntry>> ListChildren(std::string_view path) override;
    Result<core::ResolvedNode> Resolve(std::string_view path) override;

    // Number of memo entries and their approximate memory in bytes.
    size_t MemoEntries() const;
    int64_t MemoBytes() const;

private:
    struct MemoEntry {
        std::weak_ptr<const std::string> source;  // the bytes the figures were computed from
        int64_t size = 0;
        util::Time modTime;
    };

    bool HasService(std::string_view name) const;
    Result<std::vector<core::DirEntry>> ListItemsByState(std::string_view service, std::string_view state);
    Result<core::ResolvedNode> ResolveItem(std::string_view service, std::string_view state, std::string_view name);
    Result<std::vector<IndexEntry>> CollectIndexEntries(std::string_view service, std::string_view state);
    Result<core::ResolvedNode> IndexNode(Result<std::vector<IndexEntry>> entries);

    const std::shared_ptr<core::ItemReader> reader_;
    const std::shared_ptr<PathIndex> index_;
    const std::string provider_, owner_, repo_;
    const std::vector<std::string> services_;

    mutable std::shared_mutex memoMu_;
    std::unordered_map<std::string, MemoEntry> memo_;  // key "<service>/<id>"; guarded by memoMu_
};

}  // namespace ruvo::github
