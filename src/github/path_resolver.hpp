// The GitHub side of the mounted tree below one provider directory:
//
//   <service>/                       directory (one per configured service)
//   <service>/.index.json            hidden: all issues of the service
//   <service>/{open,closed}/         state directories
//   <service>/<state>/.index.json    hidden: the issues of that state
//   <service>/<state>/<id>.md        one issue as Markdown
//   .sync.json                       hidden, lookup only: the project's sync
//                                    state while the copy may be partial
//   <service>/<id>.md                hidden: the same issue, whichever state
//                                    directory holds it (looked up, never
//                                    listed, so a recursive search finds
//                                    each issue once)
//
// The path index says which identifiers sit in which state directory; the
// items come from the shadow store. Listings and lookups report exact file
// sizes; a RenderCache keyed by the identity of the stored bytes (a new
// write makes new bytes) spares decoding unchanged items again. Opening a
// file captures the item bytes as its snapshot: an issue is rendered at its
// first read, an index document is produced piece by piece as it is read.
//
// Safe for concurrent use by many filesystem threads: the resolver's mutable
// state is its RenderCache, which guards itself, the last listings (guarded
// by listingsMu_) and the sync document's source (guarded by syncMu_).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/item.hpp"
#include "core/path_resolver.hpp"
#include "github/path_index.hpp"
#include "github/render.hpp"
#include "github/render_cache.hpp"
#include "util/mutex.hpp"

namespace ruvo::github {

class PathResolver : public core::PathResolver {
public:
    // `reader` and `index` are shared with the daemon (and the poll target).
    PathResolver(std::shared_ptr<core::ItemReader> reader, std::shared_ptr<PathIndex> index, std::string provider,
                 std::string owner, std::string repo, std::vector<std::string> services = {"issues"});

    Result<std::vector<core::DirEntry>> ListChildren(std::string_view path) override;
    Result<core::ResolvedNode> Resolve(std::string_view path) override;
    Result<core::ResolvedNode> Stat(std::string_view path) override;
    Result<core::ResolvedNode> Open(std::string_view path) override;
    bool InMemory() const override;

    // Unset: there is never a `.sync.json`.
    void SetSyncDocument(std::function<std::string()> source) override;

    // Number of remembered item figures and the cache's approximate memory.
    size_t MemoEntries() const;
    int64_t MemoBytes() const;

private:
    enum class Want { Content, Attributes, Source };

    bool HasService(std::string_view name) const;
    Result<core::ResolvedNode> Find(std::string_view path, Want want);
    Result<std::vector<core::DirEntry>> ListItemsByState(std::string_view service, std::string_view state);
    Result<std::vector<core::DirEntry>> MakeListing(std::string_view service, std::string_view state);
    Result<core::ResolvedNode> ResolveItem(std::string_view service, std::string_view state, std::string_view name,
                                           Want want);
    // `state` empty: the service's document over both states.
    // <service>/<id>.md: the item in the state directory the index records.
    Result<core::ResolvedNode> ResolveAnyState(std::string_view service, std::string_view name, Want want);
    Result<core::ResolvedNode> ResolveIndex(std::string_view service, std::string_view state, Want want);

    const std::shared_ptr<core::ItemReader> reader_;
    const std::shared_ptr<PathIndex> index_;
    const std::string provider_, owner_, repo_;
    const std::vector<std::string> services_;
    RenderCache cache_;
    // The last listing of each state directory ("<service>/<state>"), with
    // the store's and the index's generations it was made at: while both
    // stay, a listing is that one again.
    struct Listing {
        uint64_t StoreGeneration = 0;
        uint64_t IndexGeneration = 0;
        std::shared_ptr<const std::vector<core::DirEntry>> Entries;
    };
    mutable util::Mutex listingsMu_;
    std::unordered_map<std::string, Listing> listings_ RUVO_GUARDED_BY(listingsMu_);
    mutable util::Mutex syncMu_;
    std::function<std::string()> syncDocument_ RUVO_GUARDED_BY(syncMu_);
};

}  // namespace ruvo::github
