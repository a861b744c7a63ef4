// The provider side of the mounted tree: a PathResolver lists and resolves
// paths relative to one provider directory ("issues/open/42.md").
//
// Paths are "/"-separated, without leading or trailing "/"; ListChildren also
// takes the empty path (the provider directory itself). Names that do not
// exist give ErrNotFound (possibly wrapped); any other error is a failure.
// Implementations are called from many filesystem threads at once and must be
// safe for concurrent use.
//
// Besides Resolve, which hands over a file's whole content, a resolver may
// answer two cheaper questions: Stat (the attributes alone, for lookups) and
// Open (the content as a ContentSource that produces its bytes when they are
// read). Both must agree with Resolve on every attribute, byte and error; the
// defaults simply call Resolve.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::core {

struct DirEntry {
    std::string Name;
    bool IsDir = false;
    int64_t Size = 0;
    util::Time ModTime;
};

// The content of an open file: an immutable snapshot whose bytes are produced
// when they are read. Safe for concurrent use.
class ContentSource {
public:
    virtual ~ContentSource() = default;
    virtual int64_t Size() const = 0;
    // Copies min(len, Size() - offset) bytes from `offset` (0 <= offset <
    // Size()) into `buf` and returns the count.
    virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const = 0;
};

// A source over bytes already in memory.
std::shared_ptr<const ContentSource> StringContent(std::string content);

// A resolved path. A directory has no content, size 0 and the zero time.
// A file from Resolve carries Content; from Open, a Source instead; from
// Stat, neither (Size and ModTime only).
struct ResolvedNode {
    bool IsDir = false;
    std::string Content;
    int64_t Size = 0;
    util::Time ModTime;
    std::shared_ptr<const ContentSource> Source;
    // Nonzero for a file whose ModTime is the time of the answer rather than
    // of its content (an index document): answers with the same revision
    // and size carry the same bytes.
    uint64_t Revision = 0;
};

class PathResolver {
public:
    virtual ~PathResolver() = default;
    virtual Result<std::vector<DirEntry>> ListChildren(std::string_view path) = 0;
    virtual Result<ResolvedNode> Resolve(std::string_view path) = 0;
    // Resolve without the content.
    virtual Result<ResolvedNode> Stat(std::string_view path);
    // Resolve with the content as a Source.
    virtual Result<ResolvedNode> Open(std::string_view path);
    // Whether the calls above are answered from memory right now, without
    // waiting for the disk (see ItemReader::InMemory). False when unsure.
    virtual bool InMemory() const { return false; }
    // The source of the project's sync document (`.sync.json`): its whole
    // text, or empty text while there is no such file. A resolver without
    // such a file ignores it.
    virtual void SetSyncDocument(std::function<std::string()> /*source*/) {}
};

}  // namespace ruvo::core
