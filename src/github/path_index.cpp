/*
 * Keeps, for one repository, which item identifiers lie under which "service/state" key, such as
 * "issues/open", as sorted sets guarded by the reader/writer lock mu_. Update, and Load while it
 * builds, take an identifier out of the other keys of the same service, so neither leaves an
 * identifier under two keys of one service. generation_ counts changes and dirty_ marks changes
 * not yet written. Persist writes a snapshot atomically as a JSON object of arrays. OpenPathIndex
 * loads that file or, failing that, rebuilds the index from the items' "state" members. With an
 * empty path the index lives in memory only.
 */
#include "github/path_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

namespace ruvo::github {

namespace {

// The service part of a key ("issues" of "issues/open"). One item of each
// service may carry an identifier (an issue and a pull request never share
// a number on GitHub, but the index does not rely on that).
std::string_view ServiceOf(std::string_view key) { return key.substr(0, key.find('/')); }

// Takes `id` out of every key of `key`'s service but `key` itself, dropping
// keys left empty; true when it was under one. A service has a key per
// state, so this is a handful of set lookups.
bool RemoveFromSiblings(std::unordered_map<std::string, std::set<std::string, std::less<>>>& index,
                        std::string_view key, std::string_view id) {
    // Walks every key of the index, not only those of the service; a key without '/' is its own
    // service.
    bool removed = false;
    const std::string_view service = ServiceOf(key);
    for (auto it = index.begin(); it != index.end();) {
        if (it->first != key && ServiceOf(it->first) == service) {
            if (auto found = it->second.find(id); found != it->second.end()) {
                it->second.erase(found);
                removed = true;
            }
            // Any empty sibling is erased here, whether or not it held `id`.
            if (it->second.empty()) {
                it = index.erase(it);
                continue;
            }
        }
        ++it;
    }
    return removed;
}

}  // namespace

PathIndex::PathIndex(std::string path) : path_(std::move(path)) {}

uint64_t PathIndex::Generation() const {
    util::ReaderLock lock(mu_);
    return generation_;
}

void PathIndex::Update(std::string_view id, std::string_view key) {
    util::WriterLock lock(mu_);
    // The generation advances on every call, even when nothing changes.
    ++generation_;
    const bool moved = RemoveFromSiblings(index_, key, id);
    auto& ids = index_[std::string(key)];
    // Dirty only when the identifier is new under `key` or left a sibling; repeating the same
    // Update changes nothing on disk. Moving "7" from "issues/open" to "issues/closed" sets it.
    if (!ids.emplace(id).second && !moved) return;
    dirty_ = true;
}

std::vector<std::string> PathIndex::List(std::string_view key) const {
    util::ReaderLock lock(mu_);
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return {};
    // The sets' std::less<> comparator lets find and contains take string_view without building a
    // string.
    return {it->second.begin(), it->second.end()};  // std::set keeps byte order
}

bool PathIndex::Has(std::string_view key, std::string_view id) const {
    util::ReaderLock lock(mu_);
    auto it = index_.find(std::string(key));
    return it != index_.end() && it->second.contains(id);
}

bool PathIndex::Exists() const {
    if (path_.empty()) {
        util::ReaderLock lock(mu_);
        return memoryPersisted_;
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) return true;
    // A stat error other than a missing file, such as denied access, counts as existing.
    return errno != ENOENT;
}

Result<std::map<std::string, std::vector<std::string>>> PathIndex::ParseFile(std::string_view data) {
    auto doc = util::ParseJSON(data);
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail("path index is not a JSON object");
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [key, value] : doc->items()) {
        // A null value yields the key with no identifiers.
        if (!value.is_array() && !value.is_null()) return Fail(Errorf("value of {} is not an array", Quote(key)));
        auto& ids = out[key];
        if (value.is_null()) continue;
        for (const auto& id : value) {
            if (!id.is_string()) return Fail(Errorf("identifier under {} is not a string", Quote(key)));
            ids.push_back(id.get<std::string>());
        }
    }
    return out;
}

// Keys come out in std::map order and identifiers in the snapshot's order, so the same index
// always encodes to the same bytes.
std::string PathIndex::EncodeFile(const std::map<std::string, std::vector<std::string>>& snapshot) {
    util::JsonWriter w(2);
    w.BeginObject();
    for (const auto& [key, ids] : snapshot) {
        w.Key(key).BeginArray();
        for (const auto& id : ids) w.String(id);
        w.EndArray();
    }
    w.EndObject();
    return w.Take();
}

Status PathIndex::Load() {
    if (path_.empty()) return Fail("path index file path is not set");
    auto data = util::ReadFile(path_);
    if (!data) return Fail(Wrap("failed to read path index file", data.error()));
    auto parsed = ParseFile(*data);
    if (!parsed) return Fail(Wrap("failed to parse path index file", parsed.error()));

    // Built without the lock and swapped in whole, so readers never see half a load.
    Index index;
    for (auto& [key, list] : *parsed) {
        // Keeps keys that are empty in the file, unless a later key of the same service puts an
        // identifier in, which erases empty siblings.
        index.try_emplace(key);
        for (auto& id : list) {
            // The member processed last wins; drop the id from an earlier key.
            RemoveFromSiblings(index, key, id);
            index[key].insert(std::move(id));
        }
    }
    util::WriterLock lock(mu_);
    index_ = std::move(index);
    // The loaded index matches the file, so nothing needs writing.
    dirty_ = false;
    ++generation_;
    return Ok();
}

Status PathIndex::Persist() {
    if (path_.empty()) return Fail("path index file path is not set");
    std::map<std::string, std::vector<std::string>> snapshot;
    {
        util::WriterLock lock(mu_);
        if (!dirty_) return Ok();
        for (const auto& [key, set] : index_) snapshot.emplace(key, std::vector<std::string>(set.begin(), set.end()));
        // Cleared before the write, so a change made while writing marks the index dirty again and
        // is written by the next call.
        dirty_ = false;
    }
    // On a failed write the index is marked dirty again so a later Persist retries.
    auto redirty = [this] {
        util::WriterLock lock(mu_);
        dirty_ = true;
    };
    const std::string data = EncodeFile(snapshot);
    if (auto s = util::MakeDirs(util::DirName(path_), 0755); !s) {
        redirty();
        return Fail(Wrap("failed to create directory for path index", s.error()));
    }
    // Replaced atomically, so a crash never leaves a truncated file; not
    // flushed, as a lost index is rebuilt from the items.
    if (auto s = util::WriteFileAtomic(
            path_, data, 0644, {.Durability = util::Durability::Unsynced, .Links = util::LinkHandling::Replace});
        !s) {
        redirty();
        return Fail(Wrap("failed to write path index file", s.error()));
    }
    return Ok();
}

Status PathIndex::EnsurePersisted() {
    if (path_.empty()) {
        util::WriterLock lock(mu_);
        memoryPersisted_ = true;
        return Ok();
    }
    // Writes the file only when it is missing, even if nothing changed since the last load.
    if (Exists()) return Ok();
    {
        util::WriterLock lock(mu_);
        dirty_ = true;
    }
    return Persist();
}

std::string PathIndexFile(std::string_view storeBase, std::string_view provider, std::string_view owner,
                          std::string_view repo) {
    std::string p(storeBase);
    // For example "base", "github", "o", "r" gives "base/github/o/r/.path-index.json".
    p.append("/").append(provider).append("/").append(owner).append("/").append(repo).append("/.path-index.json");
    return p;
}

std::string ExtractStateFromJSON(std::string_view data) {
    auto doc = util::ParseJSON(data);
    if (!doc || !doc->is_object()) {
        logging::Default().Debug("failed to extract state from item json",
                                 {{"error", doc ? std::string("not a JSON object") : doc.error().message()}});
        return {};
    }
    auto it = doc->find("state");
    // An absent or non-string state gives empty text, which RebuildPathIndex does not index.
    if (it == doc->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

Status RebuildPathIndex(PathIndex* index, core::ItemReader* reader, std::string_view provider, std::string_view owner,
                        std::string_view repo, const std::vector<std::string>& services) {
    if (index == nullptr) return Fail("pathIndex is nil");
    // Without a reader nothing is added and the index stays as it is.
    if (reader == nullptr) return Ok();
    for (const auto& service : services) {
        auto ids = reader->ListItems(provider, owner, repo, service);
        // A listing failure stops the rebuild, keeping the entries added for earlier services.
        if (!ids) return Fail(Wrapf(ids.error(), "failed to list items for service {}", service));
        for (const auto& id : *ids) {
            auto data = reader->GetItem(provider, owner, repo, service, id);
            if (!data) {
                logging::Default().Debug("skipping item during path index rebuild",
                                         {{"service", service}, {"id", id}, {"error", data.error()}});
                continue;
            }
            // An item that reads as absent is skipped without logging.
            if (!*data) continue;
            const std::string state = ExtractStateFromJSON(**data);
            // Update marks the index dirty, so a rebuilt index is written by the next Persist.
            if (!state.empty()) index->Update(id, service + "/" + state);
        }
    }
    return Ok();
}

std::shared_ptr<PathIndex> OpenPathIndex(std::string_view storeBase, core::ItemReader* reader,
                                         std::string_view provider, std::string_view owner, std::string_view repo,
                                         const std::vector<std::string>& services, const logging::Logger& logger) {
    auto index = std::make_shared<PathIndex>(PathIndexFile(storeBase, provider, owner, repo));
    // Any load failure, a missing file included, leads to a rebuild; the index is returned whether
    // or not the rebuild succeeds.
    if (auto s = index->Load(); !s) {
        logger.Info("rebuilding path index from store", {{"provider", std::string(provider)},
                                                         {"owner", std::string(owner)},
                                                         {"repo", std::string(repo)},
                                                         {"reason", s.error()}});
        if (auto r = RebuildPathIndex(index.get(), reader, provider, owner, repo, services); !r) {
            logger.Warn("failed to rebuild path index", {{"error", r.error()}});
        }
    }
    return index;
}

}  // namespace ruvo::github
