// Shared records and interfaces between the shadow store and the providers.
//
// An item is one mirrored provider object (a GitHub issue with its comments),
// kept on disk as an opaque JSON item file. Readers get the bytes through
// ItemReader; a provider writes them through its ShadowWriter, which is the
// store bound to one project (<provider>/<owner>/<repo>).
//
// Implementations of ItemReader and ShadowWriter are safe for concurrent use.
// Item bytes are handed out as shared, immutable strings: a new write makes a
// new string, so a pointer to the bytes identifies that exact content for as
// long as someone holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::core {

// Raw JSON of one item; null means "no such item".
using ItemBytes = std::shared_ptr<const std::string>;

inline ItemBytes MakeItemBytes(std::string data) {
    // One allocation for the string and its control block. A weak reference
    // keeps only that block: the text's own buffer is freed with the last
    // owner.
    return std::make_shared<const std::string>(std::move(data));
}

// One provider item for the generic fetch interface.
class Item {
public:
    virtual ~Item() = default;
    virtual std::string ID() const = 0;
    virtual std::string Title() const = 0;
    // The item file (JSON), or empty bytes when there is none.
    virtual std::string Content() const = 0;
};

// Read-only access to stored items.
class ItemReader {
public:
    virtual ~ItemReader() = default;
    // The item's JSON (the stored value; blanks between tokens may differ
    // from the file's); null with no error when the item does not exist.
    virtual Result<ItemBytes> GetItem(std::string_view provider, std::string_view owner, std::string_view repo,
                                      std::string_view service, std::string_view id) = 0;
    // Several items of one service at once, in the order of `ids`, each as
    // GetItem gives it; fails at the first item whose read fails. A store
    // overrides it to take its locks once for the whole batch.
    virtual Result<std::vector<ItemBytes>> GetItems(std::string_view provider, std::string_view owner,
                                                    std::string_view repo, std::string_view service,
                                                    std::span<const std::string> ids) {
        std::vector<ItemBytes> out;
        out.reserve(ids.size());
        for (const auto& id : ids) {
            auto data = GetItem(provider, owner, repo, service, id);
            if (!data) return Fail(data.error());
            out.push_back(std::move(*data));
        }
        return out;
    }
    // The identifiers of a service in ascending byte order; a service that
    // was never written lists as empty.
    virtual Result<std::vector<std::string>> ListItems(std::string_view provider, std::string_view owner,
                                                       std::string_view repo, std::string_view service) = 0;
    // A number that changes whenever what GetItem, GetItems or ListItems
    // answer for the project may change, and never comes back to an earlier
    // value; 0 when the reader cannot tell (nothing may then be kept on it).
    virtual uint64_t Generation(std::string_view provider, std::string_view owner, std::string_view repo) const {
        (void)provider;
        (void)owner;
        (void)repo;
        return 0;
    }
    // Whether reads of the project are answered from memory right now,
    // without waiting for the disk or for a load under way (a read that
    // starts later may still have to wait). False when it cannot tell.
    virtual bool InMemory(std::string_view provider, std::string_view owner, std::string_view repo) const {
        (void)provider;
        (void)owner;
        (void)repo;
        return false;
    }
    // Bytes made from the project's items (a document as served), kept with
    // them: when the memory limit leaves room for `size` more bytes, calls
    // `produce` (no lock held) and keeps what it gives, under `key`, until
    // the project's next write or until its items leave memory. Returns what
    // was kept; null when there was no room, the project is not in memory or
    // `produce` gave null. The default keeps nothing.
    virtual std::shared_ptr<const std::string> HoldDerived(
        std::string_view provider, std::string_view owner, std::string_view repo, std::string_view key, int64_t size,
        const std::function<std::shared_ptr<const std::string>()>& produce) {
        (void)provider;
        (void)owner;
        (void)repo;
        (void)key;
        (void)size;
        (void)produce;
        return nullptr;
    }
};

// Per-project times kept in .provider.meta. The zero time means unset.
struct ProviderMeta {
    util::Time LastActivityCheck;     // carried through unchanged
    util::Time LatestUpdatedAt;       // carried through unchanged
    util::Time LatestIssueUpdatedAt;  // newest updated_at stored so far
    util::Time LatestReadAt;          // last persisted read of the project
    // A first poll that left listed issues unstored (stopped, failed,
    // rate-limited): polling treats the project as never fetched until a
    // poll stores everything it lists, so the activity check cannot leave
    // the rest of an old repository out for good.
    bool FirstFetchIncomplete = false;
    // Entity tags of the answers a poll may ask for again unchanged, so that
    // GitHub can answer 304 (not counted against the hourly limit): the
    // activity probe, with the latest activity it gave; the issue listing
    // and the comment listing since the mark. Empty when there is none.
    std::string ActivityETag;
    util::Time LatestActivityAt;
    std::string IssuesETag;
    std::string CommentsETag;
    std::string ReviewCommentsETag;  // the pull requests' review-comment listing
    // The pull requests were kept by every poll since the mark was zero; a
    // project whose mark passed pull requests it did not keep (kept off, or
    // synced before they were kept) lists everything once more.
    bool PullsSynced = false;
    // Where the next comment listing starts when that is before the mark
    // (a first sync that stopped with comments read for issues it had not
    // stored yet); unset means the mark. The review-comment listing starts
    // there too.
    util::Time CommentsSince;

    friend bool operator==(const ProviderMeta&, const ProviderMeta&) = default;
};

// The part every item file begins with: when the item was fetched.
struct ItemFile {
    util::Time FetchedAt;  // member "fetched_at"
};

// The store bound to one project.
class ShadowWriter {
public:
    virtual ~ShadowWriter() = default;
    virtual Status WriteItem(std::string_view service, std::string_view id, std::string_view data) = 0;
    virtual Result<ItemBytes> GetItem(std::string_view service, std::string_view id) = 0;
    virtual Result<std::vector<std::string>> ListItems(std::string_view service) = 0;
    virtual Result<ProviderMeta> GetProviderMeta() = 0;
    virtual Status SetProviderMeta(const ProviderMeta& meta) = 0;
    // Starts or ends a bulk write of the project (a first sync): in between,
    // what is written need not be kept in memory. Calls nest. Default: nothing.
    virtual void SetBulk(bool /*bulk*/) {}
};

}  // namespace ruvo::core
