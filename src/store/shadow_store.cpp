/*
 * Keeps each project's items as one JSON file per item under base/provider/owner/repo/service,
 * named by EncodeID, with a YAML metadata file per project, and answers reads from an in-memory
 * cache per project. A project's cache is loaded once, on its first read; it holds compacted JSON
 * and a separate table of files refused as invalid JSON, and it takes a new Generation on each
 * load or write. A write goes to disk first, and while it runs the inFlight_ table gives readers
 * the item's previous bytes; the last EndWrite moves the new bytes into the cache, or into Pending
 * while the load is still running. Reads record a read time per project, written to metadata at
 * most once per interval, which EnforceMemoryLimit uses to choose evictions and WarmupCache uses
 * to preload projects. Lock order: cacheMu_ may be held while a cache's Mu or readAtMu_ is taken,
 * never the reverse.
 */
#include "store/shadow_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "util/base32.hpp"
#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/yaml.hpp"
#include "util/yaml_load.hpp"

namespace ruvo::store {

// Both GetItemFromFile and a refused file in the cache build their error from this sentinel with
// Error::Like, so both paths carry the same sentinel.
const Error ErrInvalidItemJSON = Error::Sentinel("invalid JSON in item file");

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// Item and metadata files can be fetched again from GitHub, so a poll's many
// writes are not flushed to disk; a link in the store is replaced, never
// followed out of it.
constexpr util::AtomicWriteOptions kStoreWrite{.Durability = util::Durability::Unsynced,
                                               .Links = util::LinkHandling::Replace};
constexpr std::string_view kItemSuffix = ".json";
// The shortest gap between two writes of a project's read time to its metadata file. InMemory also
// uses it as its window.
constexpr util::Duration kPersistInterval = std::chrono::seconds(60);

struct DirEntryInfo {
    std::string Name;
    bool IsDir = false;
};

// Lists a directory (without "." and ".."), following symbolic links for the
// file/directory decision. An entry whose link cannot be followed (dangling,
// a loop) is left out: one stray link must not hide the real entries beside
// it. A missing directory matches ErrNotExist.
Result<std::vector<DirEntryInfo>> ReadDir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(util::SysError("open", dir, errno));
    std::vector<DirEntryInfo> out;
    for (;;) {
        // readdir reports an error only through errno, and the stat below
        // may have left one behind.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) break;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntryInfo info{std::string(name), false};
        // d_type is used when the file system fills it in. DT_UNKNOWN and links need a stat, which
        // follows the link. Other types count as non-directories without a stat.
        if (e->d_type == DT_DIR) {
            info.IsDir = true;
        } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st {};
            const std::string full = dir + "/" + info.Name;
            if (::stat(full.c_str(), &st) != 0) continue;
            info.IsDir = S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(info));
    }
    // Saved before closedir, which may set errno itself. A null from readdir with errno still 0 is
    // the normal end of the listing.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(util::SysError("readdir", dir, err));
    return out;
}

// The identifier of an item file name, or nothing for foreign names. Only
// the name EncodeID gives is accepted: "GEZDG===.json" beside "GEZDG.json"
// would otherwise list item 123 twice and shadow its real file.
std::optional<std::string> ItemIDFromName(std::string_view name) {
    // A bare ".json" passes this check with an empty stem, which is refused below through
    // id->empty().
    if (name.size() < 5 || !name.ends_with(kItemSuffix)) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - kItemSuffix.size());
    auto id = DecodeID(stem);
    if (!id || id->empty() || EncodeID(*id) != stem) return std::nullopt;
    return std::move(*id);
}

struct ProjectParts {
    std::string Provider, Owner, Repo;
};

// Splits a project key into its three parts; anything else gives empty parts.
ProjectParts ParseReadAtKey(std::string_view key) {
    // "gh/a/b/c" gives provider "gh", owner "a" and repo "b/c". "gh/a" gives empty parts, and
    // EnforceMemoryLimit never picks such a key.
    const size_t a = key.find('/');
    if (a == std::string_view::npos) return {};
    const size_t b = key.find('/', a + 1);
    if (b == std::string_view::npos) return {};
    // At most three parts: the third keeps any further '/'.
    return {std::string(key.substr(0, a)), std::string(key.substr(a + 1, b - a - 1)), std::string(key.substr(b + 1))};
}

// Each segment is checked, so none can climb out of base or add a level. Base is checked only for
// being non-empty. The +3 reserves the three slashes.
Result<std::string> ProjectDir(const std::string& base, std::string_view provider, std::string_view owner,
                               std::string_view repo) {
    if (base.empty()) return Fail("invalid baseDir: empty");
    if (auto s = ValidatePathSegment(provider); !s) return Fail(Wrap("invalid provider", s.error()));
    if (auto s = ValidatePathSegment(owner); !s) return Fail(Wrap("invalid owner", s.error()));
    if (auto s = ValidatePathSegment(repo); !s) return Fail(Wrap("invalid repo", s.error()));
    std::string out;
    out.reserve(base.size() + provider.size() + owner.size() + repo.size() + 3);
    out.append(base).append("/").append(provider).append("/").append(owner).append("/").append(repo);
    return out;
}

}  // namespace

// Joins with '/' and checks nothing. It is the key for caches_, bulk_ and read times, and with
// "/service/id" appended it is the inFlight_ key.
std::string ProjectKey(std::string_view provider, std::string_view owner, std::string_view repo) {
    std::string key;
    key.reserve(provider.size() + owner.size() + repo.size() + 2);
    key.append(provider).append("/").append(owner).append("/").append(repo);
    return key;
}

// ---------------------------------------------------------------------------
// Identifiers and segments

std::string EncodeID(std::string_view id) { return util::Base32Encode(id, /*pad=*/false); }

// Puts back the '=' padding EncodeID leaves out, up to a multiple of 8 characters, so a
// 5-character stem gets three.
Result<std::string> DecodeID(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 8 != 0) padded.push_back('=');
    auto out = util::Base32Decode(padded);
    if (!out) return Fail(Wrap("failed to decode ID", out.error()));
    return out;
}

// Refuses only empty, ".", ".." and names containing '/' or '\'; every other character passes.
Status ValidatePathSegment(std::string_view segment) {
    if (segment.empty()) return Fail("empty segment");
    if (segment == "." || segment == "..") return Fail(Errorf("invalid segment: {}", Quote(segment)));
    if (segment.find_first_of("/\\") != std::string_view::npos) {
        return Fail(Errorf("segment contains path separator: {}", Quote(segment)));
    }
    return Ok();
}

// ---------------------------------------------------------------------------
// Provider metadata

ProviderMetaStore::ProviderMetaStore(std::string baseDir) : baseDir_(std::move(baseDir)) {}

// The file sits in the project directory and is not a directory, so LoadProjectItems never takes
// it for a service.
Result<std::string> ProviderMetaStore::MetaPath(std::string_view provider, std::string_view owner,
                                                std::string_view repo) const {
    auto dir = ProjectDir(baseDir_, provider, owner, repo);
    if (!dir) return dir;
    return *dir + "/.provider.meta";
}

// The first two times are always written, even when zero; the other fields only when set, and the
// flags only when true. Decoding gives back zero, false or empty for any key left out.
std::string EncodeProviderMeta(const core::ProviderMeta& meta) {
    auto t = [](const util::Time& v) { return util::YamlNode::Plain(util::FormatRFC3339Nano(v)); };
    util::YamlNode root = util::YamlNode::Map();
    root.Add("last_activity_check", t(meta.LastActivityCheck));
    root.Add("latest_updated_at", t(meta.LatestUpdatedAt));
    if (!meta.LatestIssueUpdatedAt.IsZero()) root.Add("latest_issue_updated_at", t(meta.LatestIssueUpdatedAt));
    if (!meta.LatestReadAt.IsZero()) root.Add("latest_read_at", t(meta.LatestReadAt));
    if (meta.FirstFetchIncomplete) root.Add("first_fetch_incomplete", util::YamlNode::Plain("true"));
    if (meta.PullsSynced) root.Add("pulls_synced", util::YamlNode::Plain("true"));
    if (!meta.ActivityETag.empty()) root.Add("activity_etag", util::YamlNode::Str(meta.ActivityETag));
    if (!meta.LatestActivityAt.IsZero()) root.Add("latest_activity_at", t(meta.LatestActivityAt));
    if (!meta.IssuesETag.empty()) root.Add("issues_etag", util::YamlNode::Str(meta.IssuesETag));
    if (!meta.CommentsETag.empty()) root.Add("comments_etag", util::YamlNode::Str(meta.CommentsETag));
    if (!meta.ReviewCommentsETag.empty())
        root.Add("review_comments_etag", util::YamlNode::Str(meta.ReviewCommentsETag));
    if (!meta.CommentsSince.IsZero()) root.Add("comments_since", t(meta.CommentsSince));
    return util::EmitYaml(root);
}

// A missing or null key keeps the ProviderMeta default, and an empty or null document gives
// default meta. Times must be RFC 3339 scalars and flags exactly "true" or "false". Unknown keys
// are ignored, and exceptions from YAML node access become a failure.
Result<core::ProviderMeta> DecodeProviderMeta(const std::string& yaml) {
    auto doc = util::LoadYaml(yaml);
    if (!doc) return Fail(doc.error());
    core::ProviderMeta meta;
    try {
        if (!doc->IsDefined() || doc->IsNull()) return meta;
        if (!doc->IsMap()) return Fail("cannot decode provider meta: not a mapping");
        const std::pair<const char*, util::Time*> fields[] = {
            {"last_activity_check", &meta.LastActivityCheck},        {"latest_updated_at", &meta.LatestUpdatedAt},
            {"latest_issue_updated_at", &meta.LatestIssueUpdatedAt}, {"latest_read_at", &meta.LatestReadAt},
            {"latest_activity_at", &meta.LatestActivityAt},          {"comments_since", &meta.CommentsSince},
        };
        for (const auto& [key, field] : fields) {
            const YAML::Node v = (*doc)[key];
            if (!v.IsDefined() || v.IsNull()) continue;
            if (!v.IsScalar()) return Fail(Errorf("cannot decode {}: not a time", key));
            auto t = util::ParseRFC3339(v.Scalar());
            if (!t) return Fail(Wrapf(t.error(), "cannot decode {}", key));
            *field = *t;
        }
        for (auto [key, field] : {std::pair{"first_fetch_incomplete", &meta.FirstFetchIncomplete},
                                  std::pair{"pulls_synced", &meta.PullsSynced}}) {
            const YAML::Node v = (*doc)[key];
            if (!v.IsDefined() || v.IsNull()) continue;
            if (!v.IsScalar() || (v.Scalar() != "true" && v.Scalar() != "false"))
                return Fail(Errorf("cannot decode {}: not a boolean", key));
            *field = v.Scalar() == "true";
        }
        const std::pair<const char*, std::string*> tags[] = {
            {"activity_etag", &meta.ActivityETag},
            {"issues_etag", &meta.IssuesETag},
            {"comments_etag", &meta.CommentsETag},
            {"review_comments_etag", &meta.ReviewCommentsETag},
        };
        for (const auto& [key, field] : tags) {
            const YAML::Node v = (*doc)[key];
            if (!v.IsDefined() || v.IsNull()) continue;
            if (!v.IsScalar()) return Fail(Errorf("cannot decode {}: not a text", key));
            *field = v.Scalar();
        }
    } catch (const std::exception& e) {
        return Fail(std::string(e.what()));
    }
    return meta;
}

// A missing file gives default meta, not an error, so a new project reads as never checked.
Result<core::ProviderMeta> ProviderMetaStore::Get(std::string_view provider, std::string_view owner,
                                                  std::string_view repo) const {
    auto path = MetaPath(provider, owner, repo);
    if (!path) return Fail(path.error());
    auto data = util::ReadFile(*path);
    if (!data) {
        if (data.error().Is(ErrNotExist)) return core::ProviderMeta{};
        return Fail(Wrap("failed to read provider meta", data.error()));
    }
    auto meta = DecodeProviderMeta(*data);
    if (!meta) return Fail(Wrap("failed to unmarshal provider meta", meta.error()));
    return meta;
}

// Creates the project directory if needed, then replaces the file atomically with kStoreWrite:
// unsynced, with links replaced.
Status ProviderMetaStore::Set(std::string_view provider, std::string_view owner, std::string_view repo,
                              const core::ProviderMeta& meta) const {
    auto path = MetaPath(provider, owner, repo);
    if (!path) return Fail(path.error());
    if (auto s = util::MakeDirs(util::DirName(*path), kDirMode); !s) {
        return Fail(Wrap("failed to create provider meta directory", s.error()));
    }
    const std::string yaml = EncodeProviderMeta(meta);
    if (auto s = util::WriteFileAtomic(*path, yaml, kFileMode, kStoreWrite); !s) {
        return Fail(Wrap("failed to write provider meta", s.error()));
    }
    return Ok();
}

// ---------------------------------------------------------------------------
// ShadowStore: paths and files

namespace {

// Accounting size of one derived value: its length plus 64, so a 1000-byte string counts as 1064.
// Null counts as 0.
int64_t DerivedMemSize(const std::shared_ptr<const std::string>& data) {
    return data ? static_cast<int64_t>(data->size()) + 64 : 0;
}

}  // namespace

// One per project key. Once guards the single load and Mu guards every other field. A failed load
// leaves Loaded false for the life of the object, because Once never runs again, and readers then
// go to files.
struct ShadowStore::ProjectCache {
    std::once_flag Once;
    mutable util::SharedMutex Mu;
    ProjectItems Items RUVO_GUARDED_BY(Mu);
    ProjectRejects Rejected RUVO_GUARDED_BY(Mu);
    bool Loaded RUVO_GUARDED_BY(Mu) = false;
    uint64_t Generation RUVO_GUARDED_BY(Mu) = 0;  // see ShadowStore::Generation
    std::optional<Error> LoadErr RUVO_GUARDED_BY(Mu);
    // Sum of ItemMemSize over all cached items plus DerivedSize. EnforceMemoryLimit and
    // HoldDerived compare it against the limit.
    int64_t MemSize RUVO_GUARDED_BY(Mu) = 0;
    // Writes that arrive before the load has finished; the load may have read
    // the older file, so they are applied on top of its result.
    bool LoadDone RUVO_GUARDED_BY(Mu) = false;
    ProjectItems Pending RUVO_GUARDED_BY(Mu);
    // Derived data (HoldDerived) by key; its size is part of memSize.
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> Derived RUVO_GUARDED_BY(Mu);
    int64_t DerivedSize RUVO_GUARDED_BY(Mu) = 0;  // the part of memSize that is derived

    // Needs Mu held exclusively. It keeps MemSize equal to item sizes alone.
    void DropDerived() RUVO_REQUIRES(Mu) {
        MemSize -= DerivedSize;
        DerivedSize = 0;
        Derived.clear();
    }
    // These helpers take Mu themselves, and they are called while cacheMu_ is held.
    int64_t LockedDerivedSize() const {
        util::ReaderLock lock(Mu);
        return DerivedSize;
    }

    bool IsLoaded() const {
        util::ReaderLock lock(Mu);
        return Loaded;
    }
    int64_t LockedMemSize() const {
        util::ReaderLock lock(Mu);
        return MemSize;
    }
};

// Falls back to the default logger when none is given. providerMeta_ is built from the member
// baseDir_, not the moved-from parameter, which requires baseDir_ to be declared before it in the
// class.
ShadowStore::ShadowStore(std::string baseDir, ShadowStoreOptions options)
    : baseDir_(std::move(baseDir)),
      logger_(options.Logger ? *options.Logger : logging::Default()),
      now_(std::move(options.Now)),
      afterProjectRead_(std::move(options.AfterProjectRead)),
      derivedLimit_(options.DerivedLimit),
      providerMeta_(baseDir_) {}

ShadowStore::~ShadowStore() = default;

// An injected clock, when given, drives read times, persist intervals and the warm-up cutoff.
util::Time ShadowStore::Now() const { return now_ ? now_() : util::Time::Now(); }

Result<std::string> ShadowStore::ServiceDir(std::string_view provider, std::string_view owner, std::string_view repo,
                                            std::string_view service) const {
    auto dir = ProjectDir(baseDir_, provider, owner, repo);
    if (!dir) return dir;
    if (auto s = ValidatePathSegment(service); !s) return Fail(Wrap("invalid service", s.error()));
    dir->append("/").append(service);
    return dir;
}

// The id is checked only for being non-empty. Any bytes are allowed because the file name uses its
// base32 encoding.
Result<std::string> ShadowStore::ItemPath(std::string_view provider, std::string_view owner, std::string_view repo,
                                          std::string_view service, std::string_view id) const {
    if (id.empty()) return Fail("invalid id: empty");
    auto dir = ServiceDir(provider, owner, repo, service);
    if (!dir) return dir;
    dir->append("/").append(EncodeID(id)).append(kItemSuffix);
    return dir;
}

// A missing file gives an empty ItemBytes, not an error, and callers test it with its bool value.
// The bytes come back as read, not compacted as a load stores them.
Result<core::ItemBytes> ShadowStore::GetItemFromFile(std::string_view provider, std::string_view owner,
                                                     std::string_view repo, std::string_view service,
                                                     std::string_view id) const {
    auto path = ItemPath(provider, owner, repo, service, id);
    if (!path) return Fail(path.error());
    auto data = util::ReadFile(*path);
    if (!data) {
        if (data.error().Is(ErrNotExist)) return core::ItemBytes{};
        return Fail(Wrap("failed to read item file", data.error()));
    }
    if (!IsValidJSON(*data)) {
        return Fail(Error::Like(ErrInvalidItemJSON, fmt::format("invalid JSON in item file: {}", *path)));
    }
    return core::MakeItemBytes(std::move(*data));
}

// Sorted ascending, the order ListItems gives from the cache. A read time is recorded only when
// something was listed.
Result<std::vector<std::string>> ShadowStore::ListItemsFromFile(std::string_view provider, std::string_view owner,
                                                                std::string_view repo, std::string_view service) {
    auto dir = ServiceDir(provider, owner, repo, service);
    if (!dir) return Fail(dir.error());
    auto entries = ReadDir(*dir);
    if (!entries) {
        if (entries.error().Is(ErrNotExist)) return std::vector<std::string>{};
        return Fail(Wrap("failed to read service directory", entries.error()));
    }
    std::vector<std::string> ids;
    for (const auto& e : *entries) {
        if (e.IsDir) continue;
        if (auto id = ItemIDFromName(e.Name)) ids.push_back(std::move(*id));
    }
    std::sort(ids.begin(), ids.end());
    if (!ids.empty()) TouchReadAt(provider, owner, repo);
    return ids;
}

// Null times make utimensat set both access and modification time to now.
Status ShadowStore::SetItemToFile(std::string_view provider, std::string_view owner, std::string_view repo,
                                  std::string_view service, std::string_view id, std::string_view data) const {
    auto path = ItemPath(provider, owner, repo, service, id);
    if (!path) return Fail(path.error());
    if (auto s = util::MakeDirs(util::DirName(*path), kDirMode); !s) {
        return Fail(Wrap("failed to create item directory", s.error()));
    }
    if (auto s = util::WriteFileAtomic(*path, data, kFileMode, kStoreWrite); !s) {
        return Fail(Wrap("failed to write item file", s.error()));
    }
    if (::utimensat(AT_FDCWD, path->c_str(), nullptr, 0) != 0) {
        return Fail(Wrap("failed to set file times", util::SysError("chtimes", *path, errno)));
    }
    return Ok();
}

// ---------------------------------------------------------------------------
// ShadowStore: public item operations

void ShadowStore::BeginWrite(std::string_view provider, std::string_view owner, std::string_view repo,
                             std::string_view service, std::string_view id) {
    // The key is provider/owner/repo/service/id. EnsureLoaded finds the service by splitting at
    // the first '/' after the project prefix.
    const std::string key = ProjectKey(provider, owner, repo) + "/" + std::string(service) + "/" + std::string(id);
    // Read before any lock; an error counts as "no previous content".
    auto previous = GetItemFromFile(provider, owner, repo, service, id);
    // Only the first of several overlapping writers records the previous bytes; later ones only
    // raise Writers. Readers keep getting the content from before the first write until the last
    // one ends.
    core::ItemBytes data = previous ? *previous : core::ItemBytes{};
    util::WriterLock lock(mu_);
    auto [it, inserted] = inFlight_.try_emplace(key);
    if (inserted) it->second.Data = std::move(data);
    ++it->second.Writers;
}

void ShadowStore::EndWrite(std::string_view provider, std::string_view owner, std::string_view repo,
                           std::string_view service, std::string_view id) {
    const std::string key = ProjectKey(provider, owner, repo) + "/" + std::string(service) + "/" + std::string(id);
    std::optional<core::ItemBytes> written;
    {
        util::WriterLock lock(mu_);
        auto it = inFlight_.find(key);
        // Without a matching BeginWrite this does nothing.
        if (it == inFlight_.end()) return;
        if (--it->second.Writers > 0) return;
        // Written holds the bytes of the latest successful SetItem among the overlapping writers.
        // It stays empty when all of them failed, and the cache then keeps what it had.
        written = std::move(it->second.Written);
        inFlight_.erase(it);
    }
    // After the entry is gone: a reader that meets the cache's older bytes now
    // meets the new ones next, never the other way round.
    if (written) UpdateCacheItem(ProjectKey(provider, owner, repo), service, id, *written);
}

Status ShadowStore::SetItem(std::string_view provider, std::string_view owner, std::string_view repo,
                            std::string_view service, std::string_view id, std::string_view data) {
    // The guard runs EndWrite on every return, a failed file write included. Its string_views
    // point at this call's arguments, which live until the guard is destroyed.
    BeginWrite(provider, owner, repo, service, id);
    struct EndGuard {
        ShadowStore* S;
        std::string_view P, O, R, Sv, I;
        ~EndGuard() { S->EndWrite(P, O, R, Sv, I); }
    } guard{this, provider, owner, repo, service, id};

    // The file is written before the in-flight entry learns the new bytes, so readers during the
    // write still get the old bytes from Data.
    if (auto s = SetItemToFile(provider, owner, repo, service, id, data); !s) return s;
    // The cache takes the new bytes when the last writer ends (EndWrite).
    const std::string flightKey =
        ProjectKey(provider, owner, repo) + "/" + std::string(service) + "/" + std::string(id);
    {
        util::WriterLock lock(mu_);
        if (auto it = inFlight_.find(flightKey); it != inFlight_.end())
            it->second.Written = core::MakeItemBytes(std::string(data));
    }
    return Ok();
}

// Answers first from the in-flight table, then from the loaded cache, and from the file when there
// is no cache (bulk mode) or its load failed. A refused file gives its stored error; a missing
// item gives empty ItemBytes.
Result<core::ItemBytes> ShadowStore::GetItem(std::string_view provider, std::string_view owner, std::string_view repo,
                                             std::string_view service, std::string_view id) {
    if (auto path = ItemPath(provider, owner, repo, service, id); !path) return Fail(path.error());
    const std::string key = ProjectKey(provider, owner, repo);

    {
        std::string flightKey;
        flightKey.reserve(key.size() + service.size() + id.size() + 2);
        flightKey.append(key).append("/").append(service).append("/").append(id);
        util::ReaderLock lock(mu_);
        // Most reads meet an empty table, and this test skips building a lookup for them.
        if (!inFlight_.empty()) {
            if (auto it = inFlight_.find(flightKey); it != inFlight_.end()) {
                core::ItemBytes data = it->second.Data;
                lock.Unlock();
                if (data) TouchReadAt(provider, owner, repo);
                return data;
            }
        }
    }

    // Null in bulk mode. The first read of a project loads it here, blocking other readers of the
    // same project until the load ends.
    auto cache = GetOrCreateCache(key);
    if (cache) EnsureLoaded(*cache, provider, owner, repo);
    if (!cache || !cache->IsLoaded()) {
        auto data = GetItemFromFile(provider, owner, repo, service, id);
        if (data && *data) TouchReadAt(provider, owner, repo);
        return data;
    }
    // The project being read is protected from eviction, so the lookup below finds its items.
    EnforceMemoryLimit(key);
    core::ItemBytes found;
    {
        util::ReaderLock lock(cache->Mu);
        if (auto s = cache->Items.find(service); s != cache->Items.end()) {
            if (auto i = s->second.find(id); i != s->second.end()) found = i->second;
        }
        if (!found) {
            if (auto s = cache->Rejected.find(service); s != cache->Rejected.end()) {
                if (auto i = s->second.find(id); i != s->second.end()) return Fail(i->second);
            }
        }
    }
    if (found) TouchReadAt(provider, owner, repo);
    return found;
}

Result<std::vector<core::ItemBytes>> ShadowStore::GetItems(std::string_view provider, std::string_view owner,
                                                          std::string_view repo, std::string_view service,
                                                          std::span<const std::string> ids) {
    if (ids.empty()) return std::vector<core::ItemBytes>{};
    if (auto dir = ServiceDir(provider, owner, repo, service); !dir) return Fail(dir.error());
    const std::string key = ProjectKey(provider, owner, repo);
    // A write in progress in any project sends the whole batch down the per-item path, because
    // only GetItem checks the in-flight table.
    bool writing = false;
    {
        util::ReaderLock lock(mu_);
        writing = !inFlight_.empty();
    }
    auto cache = GetOrCreateCache(key);
    if (cache) EnsureLoaded(*cache, provider, owner, repo);
    // Items being written answer from the in-flight table, and a project not
    // in memory from its files: both item by item.
    if (writing || !cache || !cache->IsLoaded()) return ItemReader::GetItems(provider, owner, repo, service, ids);
    EnforceMemoryLimit(key);
    std::vector<core::ItemBytes> out(ids.size());
    bool found = false;
    {
        util::ReaderLock lock(cache->Mu);
        const auto items = cache->Items.find(service);
        const auto rejected = cache->Rejected.find(service);
        for (size_t i = 0; i < ids.size(); ++i) {
            // One empty id fails the whole batch, and so does the first id whose file was refused.
            if (ids[i].empty()) return Fail("invalid id: empty");
            if (items != cache->Items.end()) {
                if (auto it = items->second.find(ids[i]); it != items->second.end()) out[i] = it->second;
            }
            if (out[i]) {
                found = true;
            } else if (rejected != cache->Rejected.end()) {
                if (auto it = rejected->second.find(ids[i]); it != rejected->second.end()) return Fail(it->second);
            }
        }
    }
    if (found) TouchReadAt(provider, owner, repo);
    return out;
}

// Gives 0 for a project not cached or not loaded. A loaded cache holds one above the shared
// counter's previous value, so each load or write in any project gives a larger number.
uint64_t ShadowStore::Generation(std::string_view provider, std::string_view owner, std::string_view repo) const {
    std::shared_ptr<ProjectCache> cache;
    {
        util::ReaderLock lock(cacheMu_);
        auto it = caches_.find(ProjectKey(provider, owner, repo));
        if (it == caches_.end()) return 0;
        cache = it->second;
    }
    util::ReaderLock lock(cache->Mu);
    return cache->Loaded ? cache->Generation : 0;
}

Result<std::vector<std::string>> ShadowStore::ListItems(std::string_view provider, std::string_view owner,
                                                        std::string_view repo, std::string_view service) {
    if (auto dir = ServiceDir(provider, owner, repo, service); !dir) return Fail(dir.error());
    const std::string key = ProjectKey(provider, owner, repo);
    auto cache = GetOrCreateCache(key);
    if (cache) EnsureLoaded(*cache, provider, owner, repo);
    if (!cache || !cache->IsLoaded()) return ListItemsFromFile(provider, owner, repo, service);
    EnforceMemoryLimit(key);
    std::vector<std::string> ids;
    {
        util::ReaderLock lock(cache->Mu);
        if (auto s = cache->Items.find(service); s != cache->Items.end()) {
            ids.reserve(s->second.size());
            // Items and Rejected never hold the same id, because a load puts each file in one of
            // them and every later write removes the id from Rejected.
            for (const auto& [id, _] : s->second) ids.push_back(id);  // map order: ascending bytes
        }
        // A refused file is still listed, as it is when listing from disk:
        // reading it gives its error.
        if (auto s = cache->Rejected.find(service); s != cache->Rejected.end() && !s->second.empty()) {
            const size_t before = ids.size();
            for (const auto& [id, _] : s->second) ids.push_back(id);
            // Both ranges are sorted map keys, so merging keeps the list in the same order as
            // ListItemsFromFile.
            std::inplace_merge(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end());
        }
    }
    if (!ids.empty()) TouchReadAt(provider, owner, repo);
    return ids;
}

Result<core::ProviderMeta> ShadowStore::GetProviderMeta(std::string_view provider, std::string_view owner,
                                                        std::string_view repo) {
    return providerMeta_.Get(provider, owner, repo);
}

Status ShadowStore::SetProviderMeta(std::string_view provider, std::string_view owner, std::string_view repo,
                                    const core::ProviderMeta& meta) {
    return providerMeta_.Set(provider, owner, repo, meta);
}

namespace {

// Binds one project to the store's per-project calls. It holds a raw pointer, so the store must
// outlive every writer CreateWriter returns.
class BoundWriter : public core::ShadowWriter {
public:
    BoundWriter(ShadowStore* store, std::string provider, std::string owner, std::string repo)
        : store_(store), provider_(std::move(provider)), owner_(std::move(owner)), repo_(std::move(repo)) {}

    Status WriteItem(std::string_view service, std::string_view id, std::string_view data) override {
        return store_->SetItem(provider_, owner_, repo_, service, id, data);
    }
    Result<core::ItemBytes> GetItem(std::string_view service, std::string_view id) override {
        return store_->GetItem(provider_, owner_, repo_, service, id);
    }
    Result<std::vector<std::string>> ListItems(std::string_view service) override {
        return store_->ListItems(provider_, owner_, repo_, service);
    }
    // Calls with true and false must pair up, since bulk sections are counted per project.
    void SetBulk(bool bulk) override { store_->SetBulk(provider_, owner_, repo_, bulk); }
    Result<core::ProviderMeta> GetProviderMeta() override { return store_->GetProviderMeta(provider_, owner_, repo_); }
    Status SetProviderMeta(const core::ProviderMeta& meta) override {
        return store_->SetProviderMeta(provider_, owner_, repo_, meta);
    }

private:
    ShadowStore* store_;
    const std::string provider_, owner_, repo_;
};

}  // namespace

std::shared_ptr<core::ShadowWriter> ShadowStore::CreateWriter(std::string provider, std::string owner,
                                                              std::string repo) {
    return std::make_shared<BoundWriter>(this, std::move(provider), std::move(owner), std::move(repo));
}

// ---------------------------------------------------------------------------
// Cache

std::shared_ptr<ShadowStore::ProjectCache> ShadowStore::GetOrCreateCache(const std::string& key) {
    {
        // Fast path under the shared lock.
        util::ReaderLock lock(cacheMu_);
        if (auto it = caches_.find(key); it != caches_.end()) return it->second;
        // The empty test skips the lookup when no bulk section is open.
        if (!bulk_.empty() && bulk_.contains(key)) return nullptr;
    }
    util::WriterLock lock(cacheMu_);
    // Checked again under the exclusive lock, since a bulk section may have begun between the two
    // locks. Creating through operator[] with the null test makes concurrent creators share one
    // object.
    if (!bulk_.empty() && bulk_.contains(key)) return nullptr;
    auto& slot = caches_[key];
    if (!slot) slot = std::make_shared<ProjectCache>();
    return slot;
}

// Bulk sections are counted per project and end only when the last one does; ending a section with
// no entry does nothing. Dropping the cache sends reads during bulk to the files, and EndWrite's
// update then finds no cache.
void ShadowStore::SetBulk(std::string_view provider, std::string_view owner, std::string_view repo, bool bulk) {
    const std::string key = ProjectKey(provider, owner, repo);
    // Declared before the lock, so its destruction, which may free a whole project's items, runs
    // after the lock is released.
    std::shared_ptr<ProjectCache> dropped;  // released after the lock
    util::WriterLock lock(cacheMu_);
    if (bulk) {
        ++bulk_[key];
        if (auto it = caches_.find(key); it != caches_.end()) {
            dropped = std::move(it->second);
            caches_.erase(it);
        }
        return;
    }
    if (auto it = bulk_.find(key); it != bulk_.end() && --it->second <= 0) bulk_.erase(it);
}

void ShadowStore::EnsureLoaded(ProjectCache& cache, std::string_view provider, std::string_view owner,
                               std::string_view repo) {
    // Concurrent callers wait in call_once until the first finishes. The files are read without
    // cache.Mu, so writes that end meanwhile queue into Pending.
    std::call_once(cache.Once, [&] {
        auto loaded = LoadProjectItems(provider, owner, repo);
        // The hook runs after the files are read and before in-flight and pending writes are
        // merged.
        if (afterProjectRead_) afterProjectRead_(ProjectKey(provider, owner, repo));
        // Items being written: readers are given their previous content from
        // the in-flight table until the write ends, and the load may already
        // have read the new file. The cache starts from what those readers
        // saw; the write's own update (pending below, or applied directly once
        // loaded) then brings the new content, so no reader goes back.
        std::vector<std::tuple<std::string, std::string, core::ItemBytes>> flying;
        {
            const std::string prefix = ProjectKey(provider, owner, repo) + "/";
            util::ReaderLock lock(mu_);
            for (const auto& [k, f] : inFlight_) {
                if (!k.starts_with(prefix)) continue;
                const std::string_view rest = std::string_view(k).substr(prefix.size());
                const size_t slash = rest.find('/');
                if (slash == std::string_view::npos) continue;
                flying.emplace_back(std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)), f.Data);
            }
        }
        util::WriterLock lock(cache.Mu);
        // Set even when the load fails, so later writes are no longer queued; UpdateCacheItem then
        // drops them and reads go to the files.
        cache.LoadDone = true;
        // Cleared after the move because a moved-from map is left in a valid but unspecified
        // state.
        ProjectItems pending = std::move(cache.Pending);
        cache.Pending.clear();
        if (!loaded) {
            cache.LoadErr = loaded.error();
            cache.Loaded = false;
            return;
        }
        ProjectItems& items = loaded->Items;
        auto unreject = [&](const std::string& service, const std::string& id) {
            if (auto it = loaded->Rejected.find(service); it != loaded->Rejected.end()) it->second.erase(id);
        };
        // An entry whose Data is empty had no file before its write, so whatever the load read of
        // the new file is removed.
        for (auto& [service, id, data] : flying) {
            unreject(service, id);
            if (data) {
                items[service].insert_or_assign(id, std::move(data));
            } else if (auto it = items.find(service); it != items.end()) {
                it->second.erase(id);
            }
        }
        // Pending goes on after flying, so writes that have already ended win over the previous
        // contents.
        for (auto& [service, ids] : pending) {
            auto& target = items[service];
            for (auto& [id, data] : ids) {
                unreject(service, id);
                target.insert_or_assign(id, std::move(data));
            }
        }
        // Sizes the merged items; Derived is still empty, since HoldDerived only stores into
        // loaded caches.
        int64_t size = 0;
        for (const auto& [_, service] : items) {
            for (const auto& [__, data] : service) size += ItemMemSize(data);
        }
        cache.Items = std::move(items);
        cache.Rejected = std::move(loaded->Rejected);
        cache.Loaded = true;
        cache.Generation = generations_.fetch_add(1, std::memory_order_relaxed) + 1;
        cache.MemSize = size;
    });
}

// Only subdirectories of the project count as services. A missing project directory loads as an
// empty project. An item file that cannot be read fails the whole load, while an invalid one only
// refuses that item.
Result<ShadowStore::LoadedProject> ShadowStore::LoadProjectItems(std::string_view provider, std::string_view owner,
                                                                 std::string_view repo) const {
    auto dir = ProjectDir(baseDir_, provider, owner, repo);
    if (!dir) return Fail(dir.error());
    LoadedProject result;
    auto entries = ReadDir(*dir);
    if (!entries) {
        if (entries.error().Is(ErrNotExist)) return result;
        return Fail(Wrap("failed to read project directory", entries.error()));
    }
    for (const auto& e : *entries) {
        if (!e.IsDir) continue;
        ServiceItems items;
        std::map<std::string, Error, std::less<>> rejected;
        if (auto s = LoadServiceItems(provider, owner, repo, e.Name, items, rejected); !s) {
            return Fail(Wrapf(s.error(), "failed to load service {}", e.Name));
        }
        if (!items.empty()) result.Items.emplace(e.Name, std::move(items));
        if (!rejected.empty()) result.Rejected.emplace(e.Name, std::move(rejected));
    }
    return result;
}

Status ShadowStore::LoadServiceItems(std::string_view provider, std::string_view owner, std::string_view repo,
                                     std::string_view service, ServiceItems& out,
                                     std::map<std::string, Error, std::less<>>& rejected) const {
    auto dir = ServiceDir(provider, owner, repo, service);
    if (!dir) return Fail(dir.error());
    auto entries = ReadDir(*dir);
    if (!entries) {
        if (entries.error().Is(ErrNotExist)) return Ok();
        return Fail(Wrap("failed to read service directory", entries.error()));
    }
    for (const auto& e : *entries) {
        if (e.IsDir) continue;
        auto id = ItemIDFromName(e.Name);
        if (!id) continue;
        const std::string path = *dir + "/" + e.Name;
        auto data = util::ReadFile(path);
        // A read failure, unlike invalid content, fails this service and so the whole project
        // load.
        if (!data) return Fail(Wrapf(data.error(), "failed to read item file {}", path));
        if (!IsValidJSON(*data)) {
            // Refused on its own, with the error a read from disk gives.
            Error err = Error::Like(ErrInvalidItemJSON, fmt::format("invalid JSON in item file: {}", path));
            logger_.Warn("refusing item file that is not JSON", {{"path", path}});
            rejected.insert_or_assign(std::move(*id), std::move(err));
            continue;
        }
        // Cached in compacted form, so the cache's bytes can differ from the file in blanks
        // between tokens.
        out.insert_or_assign(std::move(*id), core::MakeItemBytes(CompactJSON(*data)));
    }
    return Ok();
}

void ShadowStore::UpdateCacheItem(const std::string& key, std::string_view service, std::string_view id,
                                  const core::ItemBytes& written) {
    std::shared_ptr<ProjectCache> cache;
    {
        util::ReaderLock lock(cacheMu_);
        auto it = caches_.find(key);
        if (it == caches_.end()) return;  // not read yet, or written in bulk
        cache = it->second;
    }
    // The cache holds compact JSON, as a load does; made outside its lock.
    const core::ItemBytes data =
        written && IsValidJSON(*written) ? core::MakeItemBytes(CompactJSON(*written)) : written;
    util::WriterLock lock(cache->Mu);
    if (!cache->Loaded) {
        // After a failed load (LoadDone set, Loaded not) the write is dropped, since reads of this
        // project go to the files.
        if (!cache->LoadDone) cache->Pending[std::string(service)].insert_or_assign(std::string(id), data);
        return;
    }
    if (auto r = cache->Rejected.find(service); r != cache->Rejected.end()) {
        if (auto i = r->second.find(id); i != r->second.end()) r->second.erase(i);
    }
    // Whatever was made from the items before this write is stale.
    cache->DropDerived();
    cache->Generation = generations_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto& items = cache->Items[std::string(service)];
    auto& slot = items[std::string(id)];
    // slot may have just been created empty; adding the size difference keeps MemSize equal to the
    // sum over items.
    cache->MemSize += ItemMemSize(data) - ItemMemSize(slot);
    slot = data;
}

// Stores what produce returns under key in a loaded project's cache, counted in its memory. It
// returns null when the project is not cached and loaded, size is negative, a limit would be
// passed, or produce gives null. The estimate is checked before produce runs and the real size
// after. Every write to the project drops all entries (DropDerived), and eviction or bulk drops
// them with the cache.
std::shared_ptr<const std::string> ShadowStore::HoldDerived(
    std::string_view provider, std::string_view owner, std::string_view repo, std::string_view key, int64_t size,
    const std::function<std::shared_ptr<const std::string>()>& produce) {
    const std::string projectKey = ProjectKey(provider, owner, repo);
    // derivedLimit_ caps derived data across all projects and always applies. memoryLimit_ at or
    // below 0 turns off only the total check. The loop takes each cache's Mu under cacheMu_, the
    // same order as elsewhere.
    const auto fits = [&](int64_t extra) {
        util::ReaderLock lock(cacheMu_);
        int64_t derived = 0;
        for (const auto& [_, c] : caches_) derived += c->LockedDerivedSize();
        if (derived + extra > derivedLimit_) return false;
        return memoryLimit_ <= 0 || TotalCacheSizeLocked() + extra <= memoryLimit_;
    };
    std::shared_ptr<ProjectCache> cache;
    {
        util::ReaderLock lock(cacheMu_);
        auto it = caches_.find(projectKey);
        if (it == caches_.end()) return nullptr;
        cache = it->second;
    }
    // The +64 matches the overhead DerivedMemSize adds.
    if (size < 0 || !cache->IsLoaded() || !fits(size + 64)) return nullptr;
    auto data = produce();
    if (!data) return nullptr;
    // Checked again: other holders may have come in meanwhile.
    if (!fits(DerivedMemSize(data))) return nullptr;
    util::WriterLock lock(cache->Mu);
    if (!cache->Loaded) return nullptr;
    auto [it, added] = cache->Derived.try_emplace(std::string(key));
    // A replaced entry's size comes off first, so both counters stay equal to the sum over
    // entries.
    if (!added) {
        cache->MemSize -= DerivedMemSize(it->second);
        cache->DerivedSize -= DerivedMemSize(it->second);
    }
    it->second = data;
    cache->MemSize += DerivedMemSize(data);
    cache->DerivedSize += DerivedMemSize(data);
    return data;
}

// The caller must hold cacheMu_, shared or exclusive. Caches that are not loaded count 0.
int64_t ShadowStore::TotalCacheSizeLocked() const {
    int64_t total = 0;
    for (const auto& [_, cache] : caches_) total += cache->LockedMemSize();
    return total;
}

// Evicts whole projects, the one with the earliest read time first, until the total is within the
// limit. With limit 100, A=60 read at t=2, B=50 read at t=1 and protected C=30, the total of 140
// drops B and stops at 90. The protected project is never evicted, even when it alone passes the
// limit.
void ShadowStore::EnforceMemoryLimit(const std::string& protectedKey) {
    {
        // Cheap check first so that reads under the limit do not serialise
        // on the exclusive lock.
        util::ReaderLock lock(cacheMu_);
        // A limit at or below 0 means no limit.
        if (memoryLimit_ <= 0 || TotalCacheSizeLocked() <= memoryLimit_) return;
    }
    util::WriterLock lock(cacheMu_);
    if (memoryLimit_ <= 0) return;
    // Summed again each round, since every removal changes the total.
    while (TotalCacheSizeLocked() > memoryLimit_) {
        auto victim = caches_.end();
        util::Time victimReadAt;
        for (auto it = caches_.begin(); it != caches_.end(); ++it) {
            if (it->first == protectedKey) continue;
            const ProjectParts parts = ParseReadAtKey(it->first);
            // A key that does not split into three non-empty parts is never picked.
            if (parts.Provider.empty() || parts.Owner.empty() || parts.Repo.empty()) continue;
            const util::Time readAt = GetLatestReadAt(parts.Provider, parts.Owner, parts.Repo);
            if (victim == caches_.end() || readAt < victimReadAt) {
                victim = it;
                victimReadAt = readAt;
            }
        }
        // Only the protected project, or keys never picked, remain, so nothing more can go.
        if (victim == caches_.end()) return;
        // Removes only the map's reference; readers that hold the shared_ptr keep using it. The
        // next read creates a new cache and loads the files again.
        caches_.erase(victim);
    }
}

// The in-memory time changes on every call. The metadata file is written only when this key has
// never been persisted or the last persist is at least kPersistInterval old. lastPersist_ is set
// before the write, so a failed write is not tried again until the interval passes; failures are
// only logged.
void ShadowStore::TouchReadAt(std::string_view provider, std::string_view owner, std::string_view repo) {
    const util::Time now = Now();
    const std::string key = ProjectKey(provider, owner, repo);
    bool persist = false;
    {
        util::WriterLock lock(readAtMu_);
        latestReadAt_[key] = now;
        auto it = lastPersist_.find(key);
        if (it == lastPersist_.end() || now.Sub(it->second) >= kPersistInterval) {
            lastPersist_[key] = now;
            persist = true;
        }
    }
    if (!persist) return;

    Status status = [&]() -> Status {
        auto meta = providerMeta_.Get(provider, owner, repo);
        if (!meta) return Fail(Wrap("failed to get provider meta for persist", meta.error()));
        meta->LatestReadAt = now;
        if (auto s = providerMeta_.Set(provider, owner, repo, *meta); !s) {
            return Fail(Wrap("failed to set provider meta for persist", s.error()));
        }
        return Ok();
    }();
    if (!status) {
        logger_.Warn("failed to persist readAt", {{"provider", std::string(provider)},
                                                  {"owner", std::string(owner)},
                                                  {"repo", std::string(repo)},
                                                  {"error", status.error()}});
    }
}

// Leaves lastPersist_ alone, so the project's next read still writes its read time to disk.
void ShadowStore::RestoreReadAt(const std::string& key, util::Time t) {
    util::WriterLock lock(readAtMu_);
    latestReadAt_[key] = t;
}

util::Time ShadowStore::GetLatestReadAt(std::string_view provider, std::string_view owner,
                                        std::string_view repo) const {
    const std::string key = ProjectKey(provider, owner, repo);
    util::ReaderLock lock(readAtMu_);
    auto it = latestReadAt_.find(key);
    // A default Time for a project not read or restored since the store was made.
    return it == latestReadAt_.end() ? util::Time{} : it->second;
}

// A limit at or below 0 turns eviction off. Nothing is evicted here; the next read or warm-up load
// enforces the new limit.
void ShadowStore::SetMemoryLimit(int64_t limit) {
    util::WriterLock lock(cacheMu_);
    memoryLimit_ = limit;
}

int64_t ShadowStore::GetMemoryLimit() const {
    util::ReaderLock lock(cacheMu_);
    return memoryLimit_;
}

int ShadowStore::LoadedProjectCount() const {
    util::ReaderLock lock(cacheMu_);
    int n = 0;
    // Caches still loading or whose load failed are not counted.
    for (const auto& [_, cache] : caches_) n += cache->IsLoaded() ? 1 : 0;
    return n;
}

int64_t ShadowStore::TotalCacheSize() const {
    util::ReaderLock lock(cacheMu_);
    return TotalCacheSizeLocked();
}

bool ShadowStore::InMemory(std::string_view provider, std::string_view owner, std::string_view repo) const {
    const std::string key = ProjectKey(provider, owner, repo);
    {
        util::ReaderLock lock(cacheMu_);
        auto it = caches_.find(key);
        if (it == caches_.end() || !it->second->IsLoaded()) return false;
    }
    util::ReaderLock lock(readAtMu_);
    auto it = lastPersist_.find(key);
    // True only for a loaded project whose read time was persisted less than an interval ago. A
    // project restored by warm-up and not read since gives false, because RestoreReadAt does not
    // set lastPersist_.
    return it != lastPersist_.end() && Now().Sub(it->second) < kPersistInterval;
}

bool ShadowStore::IsCacheLoaded(std::string_view provider, std::string_view owner, std::string_view repo) const {
    util::ReaderLock lock(cacheMu_);
    auto it = caches_.find(ProjectKey(provider, owner, repo));
    return it != caches_.end() && it->second->IsLoaded();
}

// Walks three levels of directories under base, provider then owner then repo, and picks each repo
// whose stored LatestReadAt is no older than window. It loads them newest first and returns how
// many are still loaded at the end. Unreadable levels are logged and skipped, and a missing base
// gives 0.
int ShadowStore::WarmupCache(util::Duration window) {
    struct Target {
        std::string Provider, Owner, Repo;
        util::Time ReadAt;
    };
    // With a 24-hour window, a read 23 hours ago is picked and one 25 hours ago is not; a time
    // exactly at the cutoff is picked.
    const util::Time cutoff = Now().Add(-window);
    std::vector<Target> targets;
    if (!baseDir_.empty()) {
        auto providers = ReadDir(baseDir_);
        if (!providers) {
            if (!providers.error().Is(ErrNotExist)) {
                logger_.Warn("failed to read base directory during warmup",
                             {{"path", baseDir_}, {"error", providers.error()}});
            }
        } else {
            for (const auto& p : *providers) {
                if (!p.IsDir) continue;
                const std::string pdir = baseDir_ + "/" + p.Name;
                auto owners = ReadDir(pdir);
                if (!owners) {
                    logger_.Warn("failed to read owner directory during warmup",
                                 {{"provider", p.Name}, {"path", pdir}, {"error", owners.error()}});
                    continue;
                }
                for (const auto& o : *owners) {
                    if (!o.IsDir) continue;
                    const std::string odir = pdir + "/" + o.Name;
                    auto repos = ReadDir(odir);
                    if (!repos) {
                        logger_.Warn(
                            "failed to read repo directory during warmup",
                            {{"provider", p.Name}, {"owner", o.Name}, {"path", odir}, {"error", repos.error()}});
                        continue;
                    }
                    for (const auto& r : *repos) {
                        if (!r.IsDir) continue;
                        auto meta = providerMeta_.Get(p.Name, o.Name, r.Name);
                        if (!meta) {
                            logger_.Warn(
                                "failed to read provider meta during warmup",
                                {{"provider", p.Name}, {"owner", o.Name}, {"repo", r.Name}, {"error", meta.error()}});
                            continue;
                        }
                        // A zero time means no read was ever persisted, so such a project is left
                        // out.
                        if (!meta->LatestReadAt.IsZero() && !(meta->LatestReadAt < cutoff)) {
                            targets.push_back({p.Name, o.Name, r.Name, meta->LatestReadAt});
                        }
                    }
                }
            }
        }
    }
    // The stable sort keeps directory order among equal times.
    std::stable_sort(targets.begin(), targets.end(),
                     [](const Target& a, const Target& b) { return a.ReadAt > b.ReadAt; });
    // Every enforcement protects the most recently read target that loaded:
    // protecting the target just loaded instead would let each older target
    // evict the more recent ones before it, and the warm-up would end with
    // the oldest. A target whose load failed holds nothing worth protecting.
    std::string protectedKey;
    for (const auto& t : targets) {
        const std::string key = ProjectKey(t.Provider, t.Owner, t.Repo);
        // Restores the persisted time so eviction ranks warmed projects by their real last read,
        // not as never read.
        RestoreReadAt(key, t.ReadAt);
        auto cache = GetOrCreateCache(key);
        // Null in bulk mode.
        if (!cache) continue;
        EnsureLoaded(*cache, t.Provider, t.Owner, t.Repo);
        if (!cache->IsLoaded()) continue;
        if (protectedKey.empty()) protectedKey = key;
        EnforceMemoryLimit(protectedKey);
    }
    int loaded = 0;
    // Counted after every load, so targets evicted by later enforcement are not counted.
    for (const auto& t : targets) loaded += IsCacheLoaded(t.Provider, t.Owner, t.Repo) ? 1 : 0;
    return loaded;
}

}  // namespace ruvo::store
