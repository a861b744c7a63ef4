/*
 * Maps paths below one project's provider directory to nodes and directory listings, reading
 * identifiers from the shared PathIndex and item bytes from the ItemReader. Find splits a path
 * into at most three segments and dispatches on their count: service directories, state
 * directories, index documents, items, and the sync document. Want picks the cost: Content renders
 * everything now, Attributes gives only size and time, and Source hands back a reader for later.
 * Item sizes come from the RenderCache's figures, and index documents use its layouts and
 * remembered text. Per-state listings are reused while both the store's and the index's
 * generations stay the same.
 */
#include "github/path_resolver.hpp"

#include <algorithm>
#include <iterator>

#include "github/pull_render.hpp"
#include "logging/logger.hpp"

namespace ruvo::github {

namespace {

constexpr std::string_view kIndexJSON = ".index.json";
constexpr std::string_view kSyncJSON = ".sync.json";
// The order matters: ResolveAnyState tries open before closed, and ResolveIndex concatenates open
// ids before closed ones.
constexpr std::string_view kStates[] = {"open", "closed"};

bool IsState(std::string_view s) { return s == "open" || s == "closed"; }

// The segments of a path split at every '/' (an empty path is one empty
// segment). Only the first three are kept; `count` stops at four.
struct Segments {
    std::string_view Part[3];
    size_t Count = 0;
};

// "issues/open/12.md" gives Part {issues, open, 12.md} and Count 3. "issues/" gives Count 2 with
// an empty second part. Any path with four or more segments stops at Count 4, which Find rejects,
// so the rest of a deep path is never scanned.
Segments Split(std::string_view path) {
    Segments out;
    size_t start = 0;
    while (out.Count < 4) {
        const size_t slash = path.find('/', start);
        if (out.Count < 3)
            out.Part[out.Count] = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        ++out.Count;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string StateKey(std::string_view service, std::string_view state) {
    std::string key(service);
    key.push_back('/');
    key.append(state);
    return key;
}

core::ResolvedNode DirNode() { return core::ResolvedNode{true, {}, 0, {}, nullptr}; }

std::unexpected<Error> NotFound() { return Fail(ErrNotFound); }

}  // namespace

PathResolver::PathResolver(std::shared_ptr<core::ItemReader> reader, std::shared_ptr<PathIndex> index,
                           std::string provider, std::string owner, std::string repo, std::vector<std::string> services)
    : reader_(std::move(reader)),
      index_(std::move(index)),
      provider_(std::move(provider)),
      owner_(std::move(owner)),
      repo_(std::move(repo)),
      services_(std::move(services)) {}

bool PathResolver::HasService(std::string_view name) const {
    for (const auto& s : services_) {
        if (s == name) return true;
    }
    return false;
}

Result<core::ResolvedNode> PathResolver::Resolve(std::string_view path) { return Find(path, Want::Content); }

Result<core::ResolvedNode> PathResolver::Stat(std::string_view path) { return Find(path, Want::Attributes); }

Result<core::ResolvedNode> PathResolver::Open(std::string_view path) { return Find(path, Want::Source); }

Result<core::ResolvedNode> PathResolver::Find(std::string_view path, Want want) {
    const Segments parts = Split(path);
    switch (parts.Count) {
        case 1:
            if (HasService(parts.Part[0])) return DirNode();
            // The source is copied under syncMu_ and called after the lock is released, so a slow
            // source does not block SetSyncDocument. An unset source or empty text means the file
            // is absent.
            if (parts.Part[0] == kSyncJSON) {
                std::function<std::string()> source;
                {
                    util::MutexLock lock(syncMu_);
                    source = syncDocument_;
                }
                std::string text = source ? source() : std::string();
                if (text.empty()) return NotFound();
                core::ResolvedNode node;
                node.Size = static_cast<int64_t>(text.size());
                // The document has no stored time, so it always reports the moment of the call.
                node.ModTime = util::Time::Now();
                // Attribute lookups drop the text but keep its size.
                if (want != Want::Attributes) node.Content = std::move(text);
                return node;
            }
            return NotFound();
        case 2:
            if (!HasService(parts.Part[0])) return NotFound();
            // A service-level index document passes an empty state, which ResolveIndex reads as
            // both states.
            if (parts.Part[1] == kIndexJSON) return ResolveIndex(parts.Part[0], {}, want);
            if (IsState(parts.Part[1])) return DirNode();
            // Any other name is the hidden <service>/<id>.md form.
            return ResolveAnyState(parts.Part[0], parts.Part[1], want);
        case 3:
            if (parts.Part[2] == kIndexJSON) {
                if (!HasService(parts.Part[0]) || !IsState(parts.Part[1])) return NotFound();
                return ResolveIndex(parts.Part[0], parts.Part[1], want);
            }
            // ResolveItem checks the service and state itself.
            return ResolveItem(parts.Part[0], parts.Part[1], parts.Part[2], want);
        default: return NotFound();
    }
}

Result<std::vector<core::DirEntry>> PathResolver::ListChildren(std::string_view path) {
    std::vector<core::DirEntry> out;
    // The empty path is the root, listing only the services. No listing ever includes .sync.json,
    // the .index.json documents or <service>/<id>.md; those are found by lookup alone.
    if (path.empty()) {
        for (const auto& s : services_) out.push_back({s, true, 0, {}});
        return out;
    }
    const Segments parts = Split(path);
    if (parts.Count == 1) {
        if (!HasService(parts.Part[0])) return NotFound();
        for (auto state : kStates) out.push_back({std::string(state), true, 0, {}});
        return out;
    }
    if (parts.Count == 2 && HasService(parts.Part[0]) && IsState(parts.Part[1])) {
        return ListItemsByState(parts.Part[0], parts.Part[1]);
    }
    return NotFound();
}

Result<core::ResolvedNode> PathResolver::ResolveItem(std::string_view service, std::string_view state,
                                                     std::string_view name, Want want) {
    if (!HasService(service) || !IsState(state)) return NotFound();
    // "12.md" yields id "12". A bare ".md" or a name without the suffix is not an item.
    if (name.size() <= 3 || !name.ends_with(".md")) return NotFound();
    const std::string_view id = name.substr(0, name.size() - 3);
    // The index decides the directory: a stored item whose id is not under this state key is not
    // found here, so an issue shows in one state directory only.
    if (!index_->Has(StateKey(service, state), id)) return NotFound();
    auto data = reader_->GetItem(provider_, owner_, repo_, service, id);
    if (!data) return Fail(data.error());
    // An absent item comes back as null bytes rather than an error.
    if (!*data) return NotFound();
    core::ResolvedNode node;
    if (want == Want::Content && service == kPullsService) {
        auto file = DecodePullItemFile(**data);
        if (!file) return Fail(Wrap("failed to unmarshal item file", file.error()));
        node.Content = RenderPullMarkdown(*file);
        node.Size = static_cast<int64_t>(node.Content.size());
        node.ModTime = file->FetchedAt;
        return node;
    }
    if (want == Want::Content) {
        auto file = DecodeItemFile(**data);
        if (!file) return Fail(Wrap("failed to unmarshal item file", file.error()));
        node.Content = RenderIssueMarkdown(*file);
        node.Size = static_cast<int64_t>(node.Content.size());
        node.ModTime = file->FetchedAt;
        return node;
    }
    // Attributes and Source avoid rendering: the size and time come from the cache's figures for
    // these bytes. Source passes the bytes and that size on to MarkdownContent.
    auto figures = cache_.Figures(service, id, *data);
    if (!figures) return Fail(Wrap("failed to unmarshal item file", figures.error()));
    node.Size = figures->MarkdownSize;
    node.ModTime = figures->FetchedAt;
    // Only Source needs the bytes, so they are moved into it.
    if (want == Want::Source) node.Source = MarkdownContent(std::move(*data), node.Size, service);
    return node;
}

Result<core::ResolvedNode> PathResolver::ResolveAnyState(std::string_view service, std::string_view name, Want want) {
    if (name.size() <= 3 || !name.ends_with(".md")) return NotFound();
    const std::string_view id = name.substr(0, name.size() - 3);
    // An id recorded under both states resolves to open.
    for (auto state : kStates) {
        if (index_->Has(StateKey(service, state), id)) return ResolveItem(service, state, name, want);
    }
    return NotFound();
}

Result<core::ResolvedNode> PathResolver::ResolveIndex(std::string_view service, std::string_view state, Want want) {
    std::vector<std::string> ids;
    std::vector<core::ItemBytes> items;
    for (auto s : kStates) {
        // With an empty state both states are read. ids and items are appended in step, so equal
        // positions always refer to the same item.
        if (!state.empty() && s != state) continue;
        std::vector<std::string> listed = index_->List(StateKey(service, s));
        auto data = reader_->GetItems(provider_, owner_, repo_, service, listed);
        if (!data) return Fail(data.error());
        std::move(listed.begin(), listed.end(), std::back_inserter(ids));
        std::move(data->begin(), data->end(), std::back_inserter(items));
    }
    const std::string document = state.empty() ? std::string(service) : StateKey(service, state);
    // The layout is keyed by the document name, "issues" or "issues/open" for example.
    auto layout = cache_.Layout(document, service, std::move(ids), items);

    core::ResolvedNode node;
    node.Size = layout->Size;
    node.ModTime = util::Time::Now();
    node.Revision = layout->Serial;
    if (want == Want::Attributes) return node;
    // An unchanged document is served from the text produced before, which
    // the store keeps within its memory limit until the project's next write.
    std::shared_ptr<const std::string> text = cache_.IndexText(document, layout);
    if (!text) {
        text = reader_->HoldDerived(provider_, owner_, repo_, "index/" + document, layout->Size,
                                    [&]() -> std::shared_ptr<const std::string> {
                                        auto produced = ProduceIndex(layout, items);
                                        return produced ? std::move(*produced) : nullptr;
                                    });
        if (text) cache_.RememberIndexText(document, layout, text);
    }
    auto source = text ? SharedTextContent(std::move(text)) : IndexContent(std::move(layout), std::move(items));
    if (want == Want::Source) {
        node.Source = std::move(source);
        return node;
    }
    // Content mode reads the whole source into a buffer of exactly node.Size bytes.
    node.Content.resize(static_cast<size_t>(node.Size));
    auto read = source->ReadAt(0, node.Content.data(), node.Content.size());
    if (!read) return Fail(read.error());
    return node;
}

Result<std::vector<core::DirEntry>> PathResolver::ListItemsByState(std::string_view service, std::string_view state) {
    // Both generations are read before the listing is made: a change in
    // between gives a listing newer than the generations it is kept under,
    // which the next listing does not reuse.
    const std::string key = StateKey(service, state);
    const uint64_t storeGeneration = reader_->Generation(provider_, owner_, repo_);
    const uint64_t indexGeneration = index_->Generation();
    // A store generation of 0 turns reuse off in both directions: nothing is looked up and nothing
    // is kept.
    if (storeGeneration != 0) {
        util::MutexLock lock(listingsMu_);
        if (auto it = listings_.find(key); it != listings_.end() && it->second.StoreGeneration == storeGeneration &&
                                           it->second.IndexGeneration == indexGeneration) {
            // The caller gets a copy, and the shared vector stays unchanged for later callers.
            return *it->second.Entries;
        }
    }
    auto made = MakeListing(service, state);
    // Failed listings are not kept, so the next call tries again.
    if (made && storeGeneration != 0) {
        util::MutexLock lock(listingsMu_);
        listings_.insert_or_assign(
            key, Listing{storeGeneration, indexGeneration, std::make_shared<const std::vector<core::DirEntry>>(*made)});
    }
    return made;
}

Result<std::vector<core::DirEntry>> PathResolver::MakeListing(std::string_view service, std::string_view state) {
    std::vector<std::string> ids = index_->List(StateKey(service, state));
    std::vector<core::DirEntry> out;
    out.reserve(ids.size());
    // In batches: when the store serves the items from their files (a first
    // sync under way), a listing holds one batch of them at a time.
    constexpr size_t kBatch = 1024;
    std::vector<std::string> batch;
    std::vector<core::ItemBytes> items;
    // For 2500 ids the batches are [0,1024), [1024,2048) and [2048,2500).
    for (size_t start = 0; start < ids.size(); start += kBatch) {
        const size_t end = std::min(ids.size(), start + kBatch);
        // The ids are moved out of the vector, which is not read again after its batch.
        batch.assign(std::make_move_iterator(ids.begin() + static_cast<std::ptrdiff_t>(start)),
                     std::make_move_iterator(ids.begin() + static_cast<std::ptrdiff_t>(end)));
        auto data = reader_->GetItems(provider_, owner_, repo_, service, batch);
        if (!data) return Fail(data.error());
        items = std::move(*data);
        // The figures match batch and items position by position.
        const auto figures = cache_.Figures(service, batch, items);
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!items[i]) continue;  // listed by the index but not stored
            if (!figures[i]) {
                logging::Default().Warn("failed to unmarshal item JSON, skipping",
                                        {{"id", batch[i]}, {"error", figures[i].error()}});
                continue;
            }
            // The entry's size is the rendered Markdown size, so the listing matches what a read
            // returns.
            out.push_back({batch[i] + ".md", false, figures[i]->MarkdownSize, figures[i]->FetchedAt});
        }
    }
    return out;
}

// Passing an empty function makes .sync.json absent again.
void PathResolver::SetSyncDocument(std::function<std::string()> source) {
    util::MutexLock lock(syncMu_);
    syncDocument_ = std::move(source);
}

bool PathResolver::InMemory() const { return reader_->InMemory(provider_, owner_, repo_); }

size_t PathResolver::MemoEntries() const { return cache_.Entries(); }

int64_t PathResolver::MemoBytes() const { return cache_.Bytes(); }

}  // namespace ruvo::github
