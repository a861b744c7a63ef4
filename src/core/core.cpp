// Shared interfaces of the core room; most are header-only.
#include "core/credentials.hpp"
#include "core/item.hpp"
#include "core/path_resolver.hpp"
#include "core/poll_target.hpp"
#include "core/provider.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ruvo::core {

namespace {

class StringSource : public ContentSource {
public:
    explicit StringSource(std::string content) : content_(std::move(content)) {}
    int64_t Size() const override { return static_cast<int64_t>(content_.size()); }
    // An offset outside [0, Size()) reads 0 bytes instead of failing. With 10 bytes of content,
    // offset 8 and len 5, it copies min(5, 10 - 8) = 2 bytes.
    Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const override {
        if (offset < 0 || static_cast<size_t>(offset) >= content_.size()) return size_t{0};
        const size_t n = std::min(len, content_.size() - static_cast<size_t>(offset));
        std::memcpy(buf, content_.data() + offset, n);
        return n;
    }

private:
    const std::string content_;
};

}  // namespace

std::shared_ptr<const ContentSource> StringContent(std::string content) {
    return std::make_shared<const StringSource>(std::move(content));
}

Result<ResolvedNode> PathResolver::Stat(std::string_view path) {
    auto node = Resolve(path);
    // Still runs the full Resolve, then drops the content so the answer carries only the
    // attributes, as Stat promises.
    if (node) node->Content = std::string();
    return node;
}

Result<ResolvedNode> PathResolver::Open(std::string_view path) {
    auto node = Resolve(path);
    // Moves the content into the source, leaving Content empty. A directory and a failed resolve
    // pass through unchanged.
    if (node && !node->IsDir) node->Source = StringContent(std::exchange(node->Content, std::string()));
    return node;
}

void ProviderRegistry::Register(const std::string& name, std::shared_ptr<ProviderFactory> factory) {
    util::WriterLock lock(mu_);
    // The write lock is needed because a name that is already registered gets its factory
    // replaced.
    factories_[name] = std::move(factory);
}

std::pair<std::shared_ptr<ProviderFactory>, bool> ProviderRegistry::Get(const std::string& name) const {
    util::ReaderLock lock(mu_);
    auto it = factories_.find(name);
    // The flag tells a missing name apart from a factory that is stored but null.
    if (it == factories_.end()) return {nullptr, false};
    return {it->second, true};
}

std::vector<std::string> ProviderRegistry::List() const {
    util::ReaderLock lock(mu_);
    std::vector<std::string> names;
    names.reserve(factories_.size());
    for (const auto& [name, factory] : factories_) names.push_back(name);
    return names;
}

std::shared_ptr<ProviderRegistry> NewProviderRegistry() { return std::make_shared<ProviderRegistry>(); }

}  // namespace ruvo::core
