// The shadow store: the on-disk copy of every mirrored item, with a memory
// cache per project.
//
// Layout under the base directory (normally ~/.ruvo/shadow):
//   <provider>/<owner>/<repo>/<service>/<EncodeID(id)>.json   one item, raw JSON
//   <provider>/<owner>/<repo>/.provider.meta                  ProviderMeta (YAML)
//   <provider>/<owner>/<repo>/.path-index.json                the path index (github room)
// Item contents are opaque: the store only checks that what it reads is JSON.
//
// Reads of a project load all its items into memory once (the project's
// cache); later reads never touch the item files. The cache holds each item
// as compact JSON (CompactJSON): the same value as the file without its
// indentation, so a read may give either form. An item file that is not
// JSON is refused on its own (reading it gives ErrInvalidItemJSON, listing
// still names it) and the rest of the project is served from memory. A global memory limit
// evicts the least recently read projects when reads push the total above it.
// Read times are remembered per project and persisted into .provider.meta at
// most once a minute, so WarmupCache can preload recently read projects after
// a restart.
//
// While a write of an item is in progress (BeginWrite .. EndWrite), GetItem of
// that item returns the content from before the earliest overlapping write.
//
// A project written in bulk (a first sync, SetBulk) has no cache: its items
// are read from their files and written items are not kept, so a first sync
// of a large repository never holds the whole project in memory. The first
// read after the bulk write ends loads the project as usual.
//
// Thread safety: every public method may be called from any thread.
// Lock order: cacheMu_ -> ProjectCache::Mu (shared) and cacheMu_ -> readAtMu_
// (shared); mu_ (in-flight map) is held only for its own map operation and no
// lock is held across disk input/output except a cache object's run-once load
// guard.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/item.hpp"
#include "logging/logger.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::store {

// Matches the error of reading an item file whose content is not JSON
// ("invalid JSON in item file: <path>").
extern const Error ErrInvalidItemJSON;

// File name stem of an item: unpadded base32 of the identifier's bytes
// ("123" -> "GEZDG").
std::string EncodeID(std::string_view id);

// Inverse of EncodeID; accepts missing or present padding, upper case only.
// Fails with "failed to decode ID: <reason>".
Result<std::string> DecodeID(std::string_view text);

// Checks a provider, owner, repo or service name: non-empty, not "." or "..",
// no "/" or "\".
Status ValidatePathSegment(std::string_view segment);

// True when `data` is one syntactically valid JSON value.
bool IsValidJSON(std::string_view data);

// `valid` (text IsValidJSON accepts) without the blanks between its tokens:
// the same value in the fewest bytes. The memory cache holds item files in
// this form; their indentation is a fifth of their size.
std::string CompactJSON(std::string_view valid);

// Reads and writes .provider.meta files. Stateless apart from the base
// directory; safe from any thread (concurrent Set calls: the last one wins).
class ProviderMetaStore {
public:
    explicit ProviderMetaStore(std::string baseDir);

    // A missing file gives a ProviderMeta with every time unset.
    Result<core::ProviderMeta> Get(std::string_view provider, std::string_view owner, std::string_view repo) const;
    // Replaces the whole file with `meta`.
    Status Set(std::string_view provider, std::string_view owner, std::string_view repo,
               const core::ProviderMeta& meta) const;

    Result<std::string> MetaPath(std::string_view provider, std::string_view owner, std::string_view repo) const;

private:
    std::string baseDir_;
};

// Encodes/decodes ProviderMeta as the .provider.meta YAML document.
std::string EncodeProviderMeta(const core::ProviderMeta& meta);
Result<core::ProviderMeta> DecodeProviderMeta(const std::string& yaml);

struct ShadowStoreOptions {
    // Logger for warnings; empty means the process-wide default logger.
    std::optional<logging::Logger> Logger;
    // Clock for read times; empty means util::Time::Now.
    std::function<util::Time()> Now;
    // Called on the loading thread after a project's files have been read
    // and before the result replaces the cache's content; tests hold a load
    // open with it to place writes inside that window. Empty: nothing.
    std::function<void(std::string_view projectKey)> AfterProjectRead;
    // Bytes that derived data (HoldDerived) may hold across all projects,
    // inside the memory limit. Index documents of a large repository are
    // several times its item files; past this share they are produced at
    // each read instead of growing the daemon. (An unchanged document is
    // read again from the kernel's page cache, so kept text mostly serves
    // the first open after the pages were dropped.)
    int64_t DerivedLimit = int64_t{32} << 20;
};

class ShadowStore : public core::ItemReader {
public:
    // A store on `baseDir`; touches nothing on disk until used. The memory
    // limit starts at 0 (no limit).
    explicit ShadowStore(std::string baseDir, ShadowStoreOptions options = {});
    ~ShadowStore() override;

    ShadowStore(const ShadowStore&) = delete;
    ShadowStore& operator=(const ShadowStore&) = delete;

    const std::string& BaseDir() const { return baseDir_; }

    // --- items ---
    Result<core::ItemBytes> GetItem(std::string_view provider, std::string_view owner, std::string_view repo,
                                    std::string_view service, std::string_view id) override;
    // One lookup of the in-flight table, the cache and the read time for the
    // whole batch; the same answers as GetItem of each.
    Result<std::vector<core::ItemBytes>> GetItems(std::string_view provider, std::string_view owner,
                                                  std::string_view repo, std::string_view service,
                                                  std::span<const std::string> ids) override;
    Result<std::vector<std::string>> ListItems(std::string_view provider, std::string_view owner, std::string_view repo,
                                               std::string_view service) override;
    // The project's cache generation: new at each load and at each write
    // that reaches the cache; 0 while the project is not in memory.
    uint64_t Generation(std::string_view provider, std::string_view owner, std::string_view repo) const override;
    // True while the project's cache is loaded and no read time is due to
    // be written to its metadata.
    bool InMemory(std::string_view provider, std::string_view owner, std::string_view repo) const override;
    // Held with the project's cache and counted in its size: refused (null)
    // when the project's cache is not loaded, the total would pass the
    // memory limit or derived data would pass its share (DerivedLimit);
    // dropped by the project's next write and with its cache.
    std::shared_ptr<const std::string> HoldDerived(
        std::string_view provider, std::string_view owner, std::string_view repo, std::string_view key, int64_t size,
        const std::function<std::shared_ptr<const std::string>()>& produce) override;
    // Writes the item file atomically (data stored byte for byte) and updates
    // the project's cache when it is loaded.
    Status SetItem(std::string_view provider, std::string_view owner, std::string_view repo, std::string_view service,
                   std::string_view id, std::string_view data);
    // The in-flight bracket SetItem puts around its write.
    void BeginWrite(std::string_view provider, std::string_view owner, std::string_view repo, std::string_view service,
                    std::string_view id);
    void EndWrite(std::string_view provider, std::string_view owner, std::string_view repo, std::string_view service,
                  std::string_view id);

    // --- provider metadata ---
    Result<core::ProviderMeta> GetProviderMeta(std::string_view provider, std::string_view owner,
                                               std::string_view repo);
    Status SetProviderMeta(std::string_view provider, std::string_view owner, std::string_view repo,
                           const core::ProviderMeta& meta);

    // Starts (true) or ends (false) a bulk write of the project: starting
    // drops the project's cache, and until the last bulk write ends reads go
    // to the item files and writes are not kept in memory. Calls nest.
    void SetBulk(std::string_view provider, std::string_view owner, std::string_view repo, bool bulk);

    // The store bound to one project. The store must outlive the writer.
    std::shared_ptr<core::ShadowWriter> CreateWriter(std::string provider, std::string owner, std::string repo);

    // --- cache ---
    // Bytes of raw JSON (+64 per item) and of derived data (+64 per entry)
    // the caches may hold; <= 0: no limit.
    void SetMemoryLimit(int64_t limit);
    int64_t GetMemoryLimit() const;
    // Loads the projects whose persisted read time lies within `window`,
    // most recently read first; returns how many are loaded afterwards.
    int WarmupCache(util::Duration window);
    int LoadedProjectCount() const;
    int64_t TotalCacheSize() const;
    bool IsCacheLoaded(std::string_view provider, std::string_view owner, std::string_view repo) const;
    util::Time GetLatestReadAt(std::string_view provider, std::string_view owner, std::string_view repo) const;

    // --- paths (validated; never touch the disk) ---
    Result<std::string> ServiceDir(std::string_view provider, std::string_view owner, std::string_view repo,
                                   std::string_view service) const;
    Result<std::string> ItemPath(std::string_view provider, std::string_view owner, std::string_view repo,
                                 std::string_view service, std::string_view id) const;

private:
    struct ProjectCache;
    struct InFlightEntry {
        core::ItemBytes Data;  // content before the first writer began; null: none
        int64_t Writers = 0;
        // The content written, for the cache when the last writer ends: the
        // cache changes only once readers no longer get `data`.
        std::optional<core::ItemBytes> Written;
    };

    Result<core::ItemBytes> GetItemFromFile(std::string_view provider, std::string_view owner, std::string_view repo,
                                            std::string_view service, std::string_view id) const;
    Result<std::vector<std::string>> ListItemsFromFile(std::string_view provider, std::string_view owner,
                                                       std::string_view repo, std::string_view service);
    Status SetItemToFile(std::string_view provider, std::string_view owner, std::string_view repo,
                         std::string_view service, std::string_view id, std::string_view data) const;

    // The project's cache, created when missing; null while the project is
    // written in bulk.
    std::shared_ptr<ProjectCache> GetOrCreateCache(const std::string& key);
    void EnsureLoaded(ProjectCache& cache, std::string_view provider, std::string_view owner, std::string_view repo);
    using ServiceItems = std::map<std::string, core::ItemBytes, std::less<>>;
    using ProjectItems = std::map<std::string, ServiceItems, std::less<>>;
    // Item files that are not JSON, by service and id, with the error a read
    // of each gives: such a file is refused on its own and the rest of its
    // project is still served from memory.
    using ProjectRejects = std::map<std::string, std::map<std::string, Error, std::less<>>, std::less<>>;
    struct LoadedProject {
        ProjectItems Items;
        ProjectRejects Rejected;
    };
    Result<LoadedProject> LoadProjectItems(std::string_view provider, std::string_view owner,
                                           std::string_view repo) const;
    Status LoadServiceItems(std::string_view provider, std::string_view owner, std::string_view repo,
                            std::string_view service, ServiceItems& out,
                            std::map<std::string, Error, std::less<>>& rejected) const;
    void UpdateCacheItem(const std::string& key, std::string_view service, std::string_view id,
                         const core::ItemBytes& written);
    void EnforceMemoryLimit(const std::string& protectedKey);
    int64_t TotalCacheSizeLocked() const RUVO_REQUIRES_SHARED(cacheMu_);
    void TouchReadAt(std::string_view provider, std::string_view owner, std::string_view repo);
    void RestoreReadAt(const std::string& key, util::Time t);
    util::Time Now() const;

    const std::string baseDir_;
    const logging::Logger logger_;
    const std::function<util::Time()> now_;
    const std::function<void(std::string_view)> afterProjectRead_;
    const int64_t derivedLimit_;
    const ProviderMetaStore providerMeta_;

    mutable util::SharedMutex mu_;
    std::unordered_map<std::string, InFlightEntry> inFlight_ RUVO_GUARDED_BY(mu_);

    // Source of cache generations, shared by all projects so that a
    // project's generations never repeat across loads.
    std::atomic<uint64_t> generations_{0};

    mutable util::SharedMutex cacheMu_;
    std::unordered_map<std::string, std::shared_ptr<ProjectCache>> caches_ RUVO_GUARDED_BY(cacheMu_);
    int64_t memoryLimit_ RUVO_GUARDED_BY(cacheMu_) = 0;
    // Bulk writes under way by project.
    std::unordered_map<std::string, int> bulk_ RUVO_GUARDED_BY(cacheMu_);

    mutable util::SharedMutex readAtMu_;
    std::unordered_map<std::string, util::Time> latestReadAt_ RUVO_GUARDED_BY(readAtMu_);
    std::unordered_map<std::string, util::Time> lastPersist_ RUVO_GUARDED_BY(readAtMu_);
};

// Memory accounted for one item: its JSON length plus 64 bytes.
inline int64_t ItemMemSize(const core::ItemBytes& data) { return data ? static_cast<int64_t>(data->size()) + 64 : 0; }

// "<provider>/<owner>/<repo>".
std::string ProjectKey(std::string_view provider, std::string_view owner, std::string_view repo);

}  // namespace ruvo::store
