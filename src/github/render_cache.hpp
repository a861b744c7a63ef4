// RenderCache: what a path resolver remembers about the stored items it
// serves, so that unchanged issues are not decoded again on every listing,
// lookup or index file, and no index document is ever held whole in memory.
//
// Everything is keyed by the identity of the item bytes the store hands out:
// a write to the store makes new bytes, so a remembered figure or layout is
// used only while the store still serves the very bytes it was computed from.
// Nothing here is invalidated explicitly and nothing can be stale. Entries
// refer to the bytes weakly, so the cache never keeps an old version of an
// item alive.
//
//   - Figures: per item version, the rendered Markdown's length, its time
//     stamps and (when an index needed it) the length of its index element.
//   - Index layouts: per index document, the order of its elements and their
//     offsets, checked against the items it was built from on every use.
//
// The content sources turn a snapshot of item bytes into the bytes of a file
// when they are read: MarkdownContent renders the issue once, at its first
// read; IndexContent produces the index document element by element for the
// range asked for, so a reader of a large index holds one element at a time.
// A produced index document may be kept by the store (within its memory
// limit); IndexText finds it again while it is kept and its layout holds.
//
// Thread safety: all methods may be called from any thread. mu_ guards
// figures_ and layouts_; decoding and rendering happen outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/item.hpp"
#include "core/path_resolver.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::github {

// The cache serves the items of every service; a service's name says how
// its items are decoded and rendered (pull requests in "pulls", issues
// elsewhere).

// What the mount shows of one item version.
struct ItemFigures {
    int64_t MarkdownSize = 0;       // length of RenderIssueMarkdown
    util::Time FetchedAt;           // the Markdown file's modification time
    util::Time UpdatedAt;           // the index documents' sort key
    int64_t IndexElementSize = -1;  // length of AppendIndexElement; -1 until an index needed it
};

// The shape of one index document, built from the items it lists.
struct IndexLayout {
    // The items it was built from, in the order they were collected
    // (validation, and the order entries with equal update times keep).
    std::vector<std::string> Ids;
    std::vector<std::weak_ptr<const std::string>> Sources;
    // The document's elements: positions in Ids, newest update first, and
    // the offset of each element's text (its separator included). The
    // document is "[", the elements, "\n]"; without elements, "[]".
    std::vector<uint32_t> Order;
    std::vector<int64_t> Starts;
    int64_t Size = 2;
    bool Pulls = false;  // the elements are pull requests
    // Unique to this layout among all made in the process: one layout always
    // gives the same document, so equal serials mean equal bytes.
    uint64_t Serial = 0;
};

class RenderCache {
public:
    // The figures of `item`, the current bytes of item `id` of `service`.
    // A decoding error is returned (and not remembered).
    Result<ItemFigures> Figures(std::string_view service, std::string_view id, const core::ItemBytes& item);

    // The figures of many items with one pass over the cache. Slots of null
    // items are left as ErrNotFound.
    std::vector<Result<ItemFigures>> Figures(std::string_view service, const std::vector<std::string>& ids,
                                             const std::vector<core::ItemBytes>& items, bool indexElements = false);

    // The layout of the index document `document` over the items `items`
    // (null: indexed but not stored) of `ids`, in collection order. Reused
    // while the same ids map to the same bytes; items that do not decode are
    // left out with the warning "failed to unmarshal item for index JSON,
    // skipping".
    std::shared_ptr<const IndexLayout> Layout(const std::string& document, std::string_view service,
                                              std::vector<std::string> ids, const std::vector<core::ItemBytes>& items);

    // The produced text of index document `document` when it was produced
    // from `layout` (the very object Layout gave) and is still held by its
    // keeper; null otherwise.
    std::shared_ptr<const std::string> IndexText(const std::string& document,
                                                 const std::shared_ptr<const IndexLayout>& layout) const;
    // Remembers, without keeping it alive, the text produced from `layout`.
    void RememberIndexText(const std::string& document, std::shared_ptr<const IndexLayout> layout,
                           const std::shared_ptr<const std::string>& text);

    size_t Entries() const;
    int64_t Bytes() const;

private:
    struct Text {
        std::shared_ptr<const IndexLayout> Layout;
        std::weak_ptr<const std::string> Text;
    };

    struct Entry {
        std::weak_ptr<const std::string> Source;  // the bytes the figures describe
        ItemFigures Figures;
    };

    mutable util::SharedMutex mu_;
    std::unordered_map<std::string, Entry> figures_ RUVO_GUARDED_BY(mu_);  // "<service>/<id>"
    std::unordered_map<std::string, std::shared_ptr<const IndexLayout>> layouts_ RUVO_GUARDED_BY(mu_);
    std::unordered_map<std::string, Text> texts_ RUVO_GUARDED_BY(mu_);
};

// The Markdown file of an item version of `service` of the given rendered
// size, rendered at its first read.
std::shared_ptr<const core::ContentSource> MarkdownContent(core::ItemBytes item, int64_t size,
                                                           std::string_view service);

// The Markdown file of an item file: a pull request's with `pull`, else an
// issue's. Fails when the item does not decode.
Result<std::string> RenderItemMarkdown(std::string_view item, bool pull);

// The index document of `layout` over `items` (the strong references to the
// layout's sources, in its collection order).
std::shared_ptr<const core::ContentSource> IndexContent(std::shared_ptr<const IndexLayout> layout,
                                                        std::vector<core::ItemBytes> items);

// The whole index document of `layout` over `items`, or the error a read of
// IndexContent would give.
Result<std::shared_ptr<const std::string>> ProduceIndex(const std::shared_ptr<const IndexLayout>& layout,
                                                        const std::vector<core::ItemBytes>& items);

// A file over text produced before; shares it.
std::shared_ptr<const core::ContentSource> SharedTextContent(std::shared_ptr<const std::string> text);

}  // namespace ruvo::github
