/*
 * Caches per-item figures and per-document index layouts so that Markdown files and index
 * documents can be sized and served at byte offsets without being built first. Figures are keyed
 * by "service/id" and count as valid only while the cached weak reference points to the same byte
 * buffer the caller passes. A layout records the element order and the start offset of each
 * element. IndexSource uses it to assemble the index piece by piece, one element at a time, and
 * ProduceIndex reads the whole document through it. MarkdownSource renders on its first read. One
 * reader-writer mutex guards the figures_, layouts_ and texts_ maps, and rendering always runs
 * outside it.
 */
#include "github/render_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "github/index_element.hpp"
#include "github/issue.hpp"
#include "github/pull_render.hpp"
#include "github/render.hpp"
#include "logging/logger.hpp"

namespace ruvo::github {

namespace {

// Whether `ref` refers to exactly the bytes `item` holds (both empty counts).
// Comparing control blocks needs no lock of the weak reference, and a control
// block is not reused while a weak reference keeps it.
bool SameBytes(const std::weak_ptr<const std::string>& ref, const core::ItemBytes& item) {
    // An item replaced by a new buffer therefore misses, even if its content is equal.
    return !ref.owner_before(item) && !item.owner_before(ref);
}

// Example: service "a" and id "7" give "a/7".
std::string FigureKey(std::string_view service, std::string_view id) {
    std::string key;
    key.reserve(service.size() + id.size() + 1);
    key.append(service).push_back('/');
    key.append(id);
    return key;
}

// A pull request's figures: it is rendered once to be measured.
Result<ItemFigures> ComputePull(const std::string& item, bool indexElement) {
    // Pull requests have no size-only path, so the whole Markdown is rendered to measure it.
    auto file = DecodePullItemFile(item);
    if (!file) return Fail(std::move(file.error()));
    ItemFigures f;
    f.MarkdownSize = static_cast<int64_t>(RenderPullMarkdown(*file).size());
    f.FetchedAt = file->FetchedAt;
    f.UpdatedAt = file->UpdatedAt;
    if (indexElement) {
        std::string element;
        AppendPullIndexElement(element, *file);
        f.IndexElementSize = static_cast<int64_t>(element.size());
    }
    return f;
}

Result<ItemFigures> Compute(std::string_view service, const std::string& item, bool indexElement) {
    // Pull requests are routed to their own decoder and renderers.
    if (service == kPullsService) return ComputePull(item, indexElement);
    auto file = DecodeItemFile(item);
    if (!file) return Fail(std::move(file.error()));
    ItemFigures f;
    f.MarkdownSize = RenderedMarkdownSize(*file);
    f.FetchedAt = file->FetchedAt;
    f.UpdatedAt = file->UpdatedAt;
    if (indexElement) {
        std::string element;
        element.reserve(item.size());
        // The element is built by the same route IndexSource::Element uses: direct JSON
        // conversion, falling back to decoding when that returns false. Layout offsets come from
        // this size, so the two routes must stay identical.
        if (!AppendIndexElementFromJSON(element, item))
            AppendIndexElement(element, ConvertToIndexEntry(std::move(*file)));
        f.IndexElementSize = static_cast<int64_t>(element.size());
    }
    return f;
}

}  // namespace

// A null item returns ErrNotFound. The lookup runs under the read lock, rendering runs without any
// lock, and the store takes the write lock. Two threads may compute the same item, and the later
// store wins.
Result<ItemFigures> RenderCache::Figures(std::string_view service, std::string_view id, const core::ItemBytes& item) {
    if (!item) return Fail(ErrNotFound);
    std::string key = FigureKey(service, id);
    {
        util::ReaderLock lock(mu_);
        auto it = figures_.find(key);
        if (it != figures_.end() && SameBytes(it->second.Source, item)) return it->second.Figures;
    }
    // Computed without the index element, so the stored entry replaces any cached
    // IndexElementSize. A later batch call that needs it will recompute.
    auto f = Compute(service, *item, false);
    if (!f) return f;
    util::WriterLock lock(mu_);
    // The entry keeps only a weak reference to the item, so the cache does not keep the item's
    // bytes alive.
    figures_.insert_or_assign(std::move(key), Entry{item, *f});
    return f;
}

std::vector<Result<ItemFigures>> RenderCache::Figures(std::string_view service, const std::vector<std::string>& ids,
                                                      const std::vector<core::ItemBytes>& items, bool indexElements) {
    // Results start as ErrNotFound, so a null item keeps that result without being counted as a
    // miss. items must be at least as long as ids.
    std::vector<Result<ItemFigures>> out(ids.size(), Fail(ErrNotFound));
    std::vector<size_t> misses;
    {
        util::ReaderLock lock(mu_);
        std::string key;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!items[i]) continue;
            key.assign(service).push_back('/');
            key.append(ids[i]);
            auto it = figures_.find(key);
            if (it != figures_.end() && SameBytes(it->second.Source, items[i]) &&
                (!indexElements || it->second.Figures.IndexElementSize >= 0)) {
                out[i] = it->second.Figures;
            } else {
                misses.push_back(i);
            }
        }
    }
    if (misses.empty()) return out;
    // Misses are computed outside the lock. Failures are not stored, so they are tried again on
    // every call.
    for (size_t i : misses) out[i] = Compute(service, *items[i], indexElements);
    util::WriterLock lock(mu_);
    for (size_t i : misses) {
        if (out[i]) figures_.insert_or_assign(FigureKey(service, ids[i]), Entry{items[i], *out[i]});
    }
    return out;
}

std::shared_ptr<const IndexLayout> RenderCache::Layout(const std::string& document, std::string_view service,
                                                       std::vector<std::string> ids,
                                                       const std::vector<core::ItemBytes>& items) {
    {
        util::ReaderLock lock(mu_);
        auto it = layouts_.find(document);
        // A cached layout is reused only when the id list is equal and every item is the same
        // buffer it was built from.
        if (it != layouts_.end() && it->second->Ids == ids) {
            const IndexLayout& l = *it->second;
            bool same = true;
            for (size_t i = 0; same && i < items.size(); ++i) same = SameBytes(l.Sources[i], items[i]);
            if (same) return it->second;
        }
    }

    auto figures = Figures(service, ids, items, true);
    static std::atomic<uint64_t> serials{0};
    auto layout = std::make_shared<IndexLayout>();
    // fetch_add gives each layout a distinct serial, starting at 1, shared by every RenderCache.
    layout->Serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    layout->Order.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        // Null items and items whose figures failed are left out, so the document can hold fewer
        // elements than ids.
        if (!items[i]) continue;  // indexed but not stored
        if (!figures[i]) {
            logging::Default().Warn("failed to unmarshal item for index JSON, skipping",
                                    {{"id", ids[i]}, {"error", figures[i].error()}});
            continue;
        }
        layout->Order.push_back(static_cast<uint32_t>(i));
    }
    // Newest first, and items updated at the same instant keep their id order, matching
    // SortIndexEntries.
    std::stable_sort(layout->Order.begin(), layout->Order.end(),
                     [&](uint32_t a, uint32_t b) { return figures[a]->UpdatedAt > figures[b]->UpdatedAt; });
    layout->Starts.reserve(layout->Order.size());
    // Worked example: elements of 10 and 20 bytes start at 1 and 11, because the second slot
    // includes its leading comma. The final pos is 32, so Size is 34, counting "[", both slots and
    // "\n]".
    int64_t pos = 1;  // "["
    for (size_t k = 0; k < layout->Order.size(); ++k) {
        layout->Starts.push_back(pos);
        pos += (k > 0 ? 1 : 0) + figures[layout->Order[k]]->IndexElementSize;
    }
    // An empty document is "[]", 2 bytes.
    layout->Size = layout->Order.empty() ? 2 : pos + 2;  // "[]", or "\n]" after the last element
    layout->Sources.assign(items.begin(), items.end());
    layout->Ids = std::move(ids);
    layout->Pulls = service == kPullsService;

    std::shared_ptr<const IndexLayout> result = std::move(layout);
    util::WriterLock lock(mu_);
    // Concurrent builders of one document may both store, and the later layout wins.
    layouts_.insert_or_assign(document, result);
    return result;
}

// Text is returned only when it was remembered with this exact layout pointer and someone still
// holds it. Otherwise the result is null and the caller must produce it.
std::shared_ptr<const std::string> RenderCache::IndexText(const std::string& document,
                                                          const std::shared_ptr<const IndexLayout>& layout) const {
    util::ReaderLock lock(mu_);
    auto it = texts_.find(document);
    if (it == texts_.end() || it->second.Layout != layout) return nullptr;
    return it->second.Text.lock();
}

void RenderCache::RememberIndexText(const std::string& document, std::shared_ptr<const IndexLayout> layout,
                                    const std::shared_ptr<const std::string>& text) {
    util::WriterLock lock(mu_);
    // Only a weak reference is kept, so a remembered text lives only as long as its readers hold
    // it.
    texts_.insert_or_assign(document, Text{std::move(layout), text});
}

// Counts only figure entries, not layouts or texts.
size_t RenderCache::Entries() const {
    util::ReaderLock lock(mu_);
    return figures_.size();
}

int64_t RenderCache::Bytes() const {
    util::ReaderLock lock(mu_);
    // Node, key text and entry; a weak reference keeps only a control block.
    int64_t total = 0;
    // The total is an estimate of the cache's own overhead; the item bytes, held only weakly, are
    // not counted.
    for (const auto& [key, _] : figures_) total += static_cast<int64_t>(sizeof(Entry) + key.capacity() + 64);
    for (const auto& [key, layout] : layouts_) {
        total += static_cast<int64_t>(key.capacity() + sizeof(IndexLayout) + 64);
        total += static_cast<int64_t>(layout->Ids.size() * (sizeof(std::string) + sizeof(std::weak_ptr<int>)) +
                                      layout->Order.size() * (sizeof(uint32_t) + sizeof(int64_t)));
    }
    return total;
}

// ---------------------------------------------------------------------------
// Content sources

namespace {

Result<size_t> CopyFrom(std::string_view text, int64_t offset, char* buf, size_t len) {
    // A negative offset, or one at or past the end, reads 0 bytes. Example: with 10 bytes, offset
    // 8 and len 5 copy 2.
    if (offset < 0 || static_cast<size_t>(offset) >= text.size()) return size_t{0};
    const size_t n = std::min(len, text.size() - static_cast<size_t>(offset));
    std::memcpy(buf, text.data() + offset, n);
    return n;
}

// Size() returns the size the caller supplied. Rendering waits until the first ReadAt and checks
// its length against that size.
class MarkdownSource : public core::ContentSource {
public:
    MarkdownSource(core::ItemBytes item, int64_t size, bool pull)
        : item_(std::move(item)), size_(size), pull_(pull) {}

    int64_t Size() const override { return size_; }

    Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const override {
        // call_once renders only once, even with concurrent readers. Afterwards the item is
        // released, even on failure, and every later read returns the stored error or copies the
        // text.
        std::call_once(once_, [this] {
            auto text = RenderItemMarkdown(*item_, pull_);
            if (!text) {
                error_ = Wrap("failed to unmarshal item file", text.error());
            } else {
                text_ = std::move(*text);
                // Readers have already been given size_, so text of any other length is refused
                // rather than served.
                if (static_cast<int64_t>(text_.size()) != size_) error_ = Error("rendered issue changed its size");
            }
            item_.reset();
        });
        if (error_) return Fail(*error_);
        return CopyFrom(text_, offset, buf, len);
    }

private:
    mutable core::ItemBytes item_;  // until rendered
    const int64_t size_;
    const bool pull_;
    mutable std::once_flag once_;
    mutable std::string text_;            // set once, under once_
    mutable std::optional<Error> error_;  // set once, under once_
};

// Holding the shared_ptr keeps the text alive, which also keeps a weak entry stored by
// RememberIndexText valid.
class SharedTextSource : public core::ContentSource {
public:
    explicit SharedTextSource(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
    int64_t Size() const override { return static_cast<int64_t>(text_->size()); }
    Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const override {
        return CopyFrom(*text_, offset, buf, len);
    }

private:
    const std::shared_ptr<const std::string> text_;
};

class IndexSource : public core::ContentSource {
public:
    IndexSource(std::shared_ptr<const IndexLayout> layout, std::vector<core::ItemBytes> items)
        : layout_(std::move(layout)), items_(std::move(items)) {}

    int64_t Size() const override { return layout_->Size; }

    Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const override {
        const IndexLayout& l = *layout_;
        // An empty layout is served as the literal "[]".
        if (l.Order.empty()) return CopyFrom("[]", offset, buf, len);
        if (offset < 0 || offset >= l.Size) return size_t{0};
        // len is capped at INT64_MAX/2 so that offset + len cannot overflow int64.
        const int64_t end = std::min(l.Size, offset + static_cast<int64_t>(std::min<size_t>(len, INT64_MAX / 2)));
        // The last two bytes, "\n]", start here.
        const int64_t trailer = l.Size - 2;
        int64_t pos = offset;
        size_t done = 0;
        // The mutex guards the one-element cache, so reads of one source run one at a time.
        util::MutexLock lock(mu_);
        while (pos < end) {
            std::string_view piece;
            int64_t pieceStart;
            if (pos == 0) {
                piece = "[";
                pieceStart = 0;
            } else if (pos >= trailer) {
                piece = "\n]";
                pieceStart = trailer;
            } else {
                // Finds the last start at or before pos; pos is at least 1, which is Starts[0], so
                // k is valid. With starts 1 and 11, pos 15 gives k = 1.
                const size_t k =
                    static_cast<size_t>(std::upper_bound(l.Starts.begin(), l.Starts.end(), pos) - l.Starts.begin()) - 1;
                auto text = Element(k);
                if (!text) return Fail(text.error());
                const int64_t next = k + 1 < l.Starts.size() ? l.Starts[k + 1] : trailer;
                // The element must fill exactly the slot its measured size reserved; any other
                // length would shift every later offset.
                if (static_cast<int64_t>((*text)->size()) != next - l.Starts[k]) {
                    return Fail("index element changed its size");
                }
                piece = **text;
                pieceStart = l.Starts[k];
            }
            const size_t from = static_cast<size_t>(pos - pieceStart);
            // Copying stops at the end of the piece or at the requested end, whichever comes
            // first.
            const size_t n = std::min(piece.size() - from, static_cast<size_t>(end - pos));
            std::memcpy(buf + done, piece.data() + from, n);
            done += n;
            pos += static_cast<int64_t>(n);
        }
        return done;
    }

private:
    // The text of element k with its separator; the last one is kept, since
    // reads usually continue where the previous one ended.
    Result<const std::string*> Element(size_t k) const RUVO_REQUIRES(mu_) {
        // Consecutive reads within the same element reuse the cached text without rendering again.
        if (cachedIndex_ == k) return &cached_;
        // The cache is cleared before rebuilding, so a failure leaves no stale text under k.
        cachedIndex_ = SIZE_MAX;
        cached_.clear();
        // Every element after the first carries its leading comma, matching the extra byte Layout
        // adds for k > 0.
        if (k > 0) cached_.push_back(',');
        const std::string& item = *items_[layout_->Order[k]];
        // Uses the same decode route as Compute, so the length agrees with the measured
        // IndexElementSize.
        if (layout_->Pulls) {
            auto file = DecodePullItemFile(item);
            if (!file) return Fail(Wrap("failed to unmarshal item for index JSON", file.error()));
            AppendPullIndexElement(cached_, *file);
        } else if (!AppendIndexElementFromJSON(cached_, item)) {
            auto file = DecodeItemFile(item);
            if (!file) return Fail(Wrap("failed to unmarshal item for index JSON", file.error()));
            AppendIndexElement(cached_, ConvertToIndexEntry(std::move(*file)));
        }
        cachedIndex_ = k;
        return &cached_;
    }

    const std::shared_ptr<const IndexLayout> layout_;
    const std::vector<core::ItemBytes> items_;
    mutable util::Mutex mu_;
    mutable size_t cachedIndex_ RUVO_GUARDED_BY(mu_) = SIZE_MAX;
    mutable std::string cached_ RUVO_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<const core::ContentSource> MarkdownContent(core::ItemBytes item, int64_t size,
                                                           std::string_view service) {
    // size must be the MarkdownSize measured for these same bytes, or the first read fails.
    return std::make_shared<const MarkdownSource>(std::move(item), size, service == kPullsService);
}

Result<std::string> RenderItemMarkdown(std::string_view item, bool pull) {
    if (pull) {
        auto file = DecodePullItemFile(item);
        if (!file) return Fail(std::move(file.error()));
        return RenderPullMarkdown(*file);
    }
    auto file = DecodeItemFile(item);
    if (!file) return Fail(std::move(file.error()));
    return RenderIssueMarkdown(*file);
}

std::shared_ptr<const core::ContentSource> IndexContent(std::shared_ptr<const IndexLayout> layout,
                                                        std::vector<core::ItemBytes> items) {
    return std::make_shared<const IndexSource>(std::move(layout), std::move(items));
}

Result<std::shared_ptr<const std::string>> ProduceIndex(const std::shared_ptr<const IndexLayout>& layout,
                                                        const std::vector<core::ItemBytes>& items) {
    // Builds the whole document with one read into a buffer of the layout's size. items must be
    // the vector the layout's Order indexes.
    const IndexSource source(layout, items);
    auto text = std::make_shared<std::string>();
    text->resize(static_cast<size_t>(layout->Size));
    auto n = source.ReadAt(0, text->data(), text->size());
    if (!n) return Fail(n.error());
    // A short read means the rendered elements fell short of the layout.
    if (*n != text->size()) return Fail("index document shorter than its layout");
    return std::shared_ptr<const std::string>(std::move(text));
}

std::shared_ptr<const core::ContentSource> SharedTextContent(std::shared_ptr<const std::string> text) {
    return std::make_shared<const SharedTextSource>(std::move(text));
}

}  // namespace ruvo::github
