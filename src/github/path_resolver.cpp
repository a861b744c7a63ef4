#include "github/path_resolver.hpp"

#include <mutex>

#include "logging/logger.hpp"

namespace ruvo::github {

namespace {

constexpr std::string_view kIndexJSON = ".index.json";
constexpr std::string_view kStates[] = {"open", "closed"};

bool IsState(std::string_view s) { return s == "open" || s == "closed"; }

std::vector<std::string_view> Split(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string StateKey(std::string_view service, std::string_view state) {
    std::string key(service);
    key.push_back('/');
    key.append(state);
    return key;
}

core::ResolvedNode DirNode() { return core::ResolvedNode{true, {}, 0, {}}; }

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

Result<core::ResolvedNode> PathResolver::Resolve(std::string_view path) {
    const auto parts = Split(path);
    switch (parts.size()) {
        case 1:
            if (HasService(parts[0])) return DirNode();
            return NotFound();
        case 2:
            if (!HasService(parts[0])) return NotFound();
            if (parts[1] == kIndexJSON) {
                std::vector<IndexEntry> all;
                for (auto state : kStates) {
                    auto entries = CollectIndexEntries(parts[0], state);
                    if (!entries) return Fail(entries.error());
                    for (auto& e : *entries) all.push_back(std::move(e));
                }
                return IndexNode(std::move(all));
            }
            if (IsState(parts[1])) return DirNode();
            return NotFound();
        case 3:
            if (parts[2] == kIndexJSON) {
                if (!HasService(parts[0]) || !IsState(parts[1])) return NotFound();
                return IndexNode(CollectIndexEntries(parts[0], parts[1]));
            }
            return ResolveItem(parts[0], parts[1], parts[2]);
        default: return NotFound();
    }
}

Result<std::vector<core::DirEntry>> PathResolver::ListChildren(std::string_view path) {
    std::vector<core::DirEntry> out;
    if (path.empty()) {
        for (const auto& s : services_) out.push_back({s, true, 0, {}});
        return out;
    }
    const auto parts = Split(path);
    if (parts.size() == 1) {
        if (!HasService(parts[0])) return NotFound();
        for (auto state : kStates) out.push_back({std::string(state), true, 0, {}});
        return out;
    }
    if (parts.size() == 2 && HasService(parts[0]) && IsState(parts[1])) {
        return ListItemsByState(parts[0], parts[1]);
    }
    return NotFound();
}

Result<core::ResolvedNode> PathResolver::ResolveItem(std::string_view service, std::string_view state,
                                                     std::string_view name) {
    if (!HasService(service) || !IsState(state)) return NotFound();
    if (name.size() <= 3 || !name.ends_with(".md")) return NotFound();
    const std::string_view id = name.substr(0, name.size() - 3);
    if (!index_->Has(StateKey(service, state), id)) return NotFound();
    auto data = reader_->GetItem(provider_, owner_, repo_, service, id);
    if (!data) return Fail(data.error());
    if (!*data) return NotFound();
    auto file = DecodeItemFile(**data);
    if (!file) return Fail(Wrap("failed to unmarshal item file", file.error()));
    core::ResolvedNode node;
    node.Content = RenderIssueMarkdown(*file);
    node.Size = static_cast<int64_t>(node.Content.size());
    node.ModTime = file->FetchedAt;
    return node;
}

Result<std::vector<core::DirEntry>> PathResolver::ListItemsByState(std::string_view service, std::string_view state) {
    const std::vector<std::string> ids = index_->List(StateKey(service, state));

    // Read every item first (the store takes its own locks), then use the
    // memo under one lock, decode the misses without it and record them.
    std::vector<core::ItemBytes> items(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        auto data = reader_->GetItem(provider_, owner_, repo_, service, ids[i]);
        if (!data) return Fail(data.error());
        items[i] = std::move(*data);
    }

    enum class Slot : char { Skip, Ready, Miss };
    std::vector<Slot> slots(ids.size(), Slot::Skip);
    std::vector<MemoEntry> figures(ids.size());
    std::string memoKey;
    auto keyFor = [&](const std::string& id) -> const std::string& {
        memoKey.assign(service);
        memoKey.push_back('/');
        memoKey.append(id);
        return memoKey;
    };
    bool anyMiss = false;
    {
        std::shared_lock lock(memoMu_);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!items[i]) continue;  // listed by the index but not stored
            auto it = memo_.find(keyFor(ids[i]));
            if (it != memo_.end() && it->second.source.lock() == items[i]) {
                figures[i] = it->second;
                slots[i] = Slot::Ready;
            } else {
                slots[i] = Slot::Miss;
                anyMiss = true;
            }
        }
    }
    if (anyMiss) {
        for (size_t i = 0; i < ids.size(); ++i) {
            if (slots[i] != Slot::Miss) continue;
            auto file = DecodeItemFile(*items[i]);
            if (!file) {
                logging::Default().Warn("failed to unmarshal item JSON, skipping",
                                        {{"id", ids[i]}, {"error", file.error()}});
                slots[i] = Slot::Skip;
                continue;
            }
            figures[i] = {items[i], RenderedMarkdownSize(*file), file->FetchedAt};
        }
        std::unique_lock lock(memoMu_);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (slots[i] == Slot::Miss) memo_[keyFor(ids[i])] = figures[i];
        }
    }

    std::vector<core::DirEntry> out;
    out.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (slots[i] == Slot::Skip) continue;
        out.push_back({ids[i] + ".md", false, figures[i].size, figures[i].modTime});
    }
    return out;
}

Result<std::vector<IndexEntry>> PathResolver::CollectIndexEntries(std::string_view service, std::string_view state) {
    const std::vector<std::string> ids = index_->List(StateKey(service, state));
    std::vector<IndexEntry> entries;
    entries.reserve(ids.size());
    for (const auto& id : ids) {
        auto data = reader_->GetItem(provider_, owner_, repo_, service, id);
        if (!data) return Fail(data.error());
        if (!*data) continue;
        auto file = DecodeItemFile(**data);
        if (!file) {
            logging::Default().Warn("failed to unmarshal item for index JSON, skipping",
                                    {{"id", id}, {"error", file.error()}});
            continue;
        }
        entries.push_back(ConvertToIndexEntry(std::move(*file)));
    }
    return entries;
}

Result<core::ResolvedNode> PathResolver::IndexNode(Result<std::vector<IndexEntry>> entries) {
    if (!entries) return Fail(entries.error());
    core::ResolvedNode node;
    node.Content = GenerateIndexJSON(*entries);
    node.Size = static_cast<int64_t>(node.Content.size());
    node.ModTime = util::Time::Now();
    return node;
}

size_t PathResolver::MemoEntries() const {
    std::shared_lock lock(memoMu_);
    return memo_.size();
}

int64_t PathResolver::MemoBytes() const {
    std::shared_lock lock(memoMu_);
    // Node, key text and entry; the weak reference keeps only a control block.
    int64_t total = 0;
    for (const auto& [key, _] : memo_) total += static_cast<int64_t>(sizeof(MemoEntry) + key.capacity() + 64);
    return total;
}

}  // namespace ruvo::github
