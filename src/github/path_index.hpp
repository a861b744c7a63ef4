// The path index of one project: which issue identifiers sit in which state
// directory ("issues/open", "issues/closed"), so that listings and lookups
// need neither a scan of the store nor decoding of unrelated items.
//
// The poll target writes it (Update, Persist) while the filesystem's threads
// read it (List, Has); all methods are safe for concurrent use. mu_ guards
// index_, dirty_ and memoryPersisted_; it is held only for map work and
// snapshots, never across file input or output. path_ is immutable.
//
// File form (.path-index.json in the project directory): a JSON object of
// key -> array of identifiers, keys and identifiers in ascending byte order,
// two-space indentation, no trailing line feed; an empty index is "{}".
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/item.hpp"
#include "logging/logger.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace ruvo::github {

class PathIndex {
public:
    // An empty index persisted to `path`; an empty path keeps it in memory.
    explicit PathIndex(std::string path);

    const std::string& Path() const { return path_; }

    // Puts `id` under `key` ("<service>/<state>"), moving it out of any
    // other key of the same service.
    void Update(std::string_view id, std::string_view key);
    // Identifiers under `key` in ascending byte order (empty when absent).
    std::vector<std::string> List(std::string_view key) const;
    bool Has(std::string_view key, std::string_view id) const;
    // Changes with every Update and Load (never back to an earlier value).
    uint64_t Generation() const;
    // With a path: whether the file is there (anything but "does not exist"
    // counts as there). Without: whether EnsurePersisted was called.
    bool Exists() const;
    // Replaces the content with the file's; on failure nothing changes.
    Status Load();
    // Writes the file when there are unwritten changes.
    Status Persist();
    // Writes the file (even an empty index) when it does not exist yet.
    Status EnsurePersisted();

    // Parses the file form into key -> identifiers. Exposed for the fuzzer.
    static Result<std::map<std::string, std::vector<std::string>>> ParseFile(std::string_view data);
    // The file form of a snapshot.
    static std::string EncodeFile(const std::map<std::string, std::vector<std::string>>& snapshot);

private:
    const std::string path_;
    mutable util::SharedMutex mu_;
    // key -> identifiers; an identifier sits under one key per service.
    using Index = std::unordered_map<std::string, std::set<std::string, std::less<>>>;
    Index index_ RUVO_GUARDED_BY(mu_);
    bool dirty_ RUVO_GUARDED_BY(mu_) = false;
    uint64_t generation_ RUVO_GUARDED_BY(mu_) = 0;
    bool memoryPersisted_ RUVO_GUARDED_BY(mu_) = false;
};

// <storeBase>/<provider>/<owner>/<repo>/.path-index.json
std::string PathIndexFile(std::string_view storeBase, std::string_view provider, std::string_view owner,
                          std::string_view repo);

// Adds every stored item of `services` to the index under "<service>/<state>".
// Does not write the file. A null reader does nothing.
Status RebuildPathIndex(PathIndex* index, core::ItemReader* reader, std::string_view provider, std::string_view owner,
                        std::string_view repo, const std::vector<std::string>& services);

// The index of a project as the daemon builds it at start: loaded from its
// file, or rebuilt from the store when the file is missing or unreadable
// (logged at info level; a failed rebuild is logged as a warning and leaves
// what was found). Never fails.
std::shared_ptr<PathIndex> OpenPathIndex(std::string_view storeBase, core::ItemReader* reader,
                                         std::string_view provider, std::string_view owner, std::string_view repo,
                                         const std::vector<std::string>& services, const logging::Logger& logger);

// The "state" member of an item's JSON, or empty.
std::string ExtractStateFromJSON(std::string_view data);

}  // namespace ruvo::github
