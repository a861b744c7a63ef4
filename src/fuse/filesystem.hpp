// Filesystem: the read-only filesystem object behind the FUSE host.
//
// One method per host callback, each taking the path as the host passes it
// ("/widgets/github/issues/open/42.md") and answering 0, a count or a negated
// errno. Every path is resolved through a NodeResolver (attributes alone for
// Getattr and Opendir, a content source for Open); files are served from an
// immutable snapshot taken at Open; every change is refused with EROFS.
// A resolution that may wait for the store runs under a time limit (handler
// timeout, 5 s) and a bound on the number admitted at once (64), so a slow
// store never hangs the kernel's requests: the caller gets EIO when the limit
// passes, while the resolution finishes in the background and its result is
// dropped. One the resolver answers from memory (NodeResolver::InMemory)
// runs on the calling thread: handing it to another thread and waiting for
// it would cost more than the answer itself.
//
// A file is read through the kernel's page cache (keep_cache) only while the
// kernel can have seen one version of it: every size and time answered for
// the path, and every snapshot opened there, are equal. From the first sign
// of a second version, opens of the path bypass the cache (direct_io), so
// each reads its own snapshot whatever size the kernel holds. A document
// whose time is that of the answer (an index file) is told apart by its
// revision instead of its time.
//
// Thread safety: the host calls every method from several threads at once.
// timeoutMu_ guards handlerTimeout_; semaphoreMu_ guards semaphore_;
// handlesMu_ guards fileHandles_; initMu_ guards onInit_. nextFH_ is atomic.
// The resolver is itself safe for concurrent use. The object outlives mounts
// and may be mounted repeatedly.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fuse/node_resolver.hpp"
#include "fuse/task_pool.hpp"
#include "logging/logger.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::fuse {

// "FUSE handler timeout": a resolution did not finish (or was not admitted)
// within the handler timeout.
extern const Error ErrHandlerTimeout;

// Handle value meaning "no handle" (0 means the same).
inline constexpr uint64_t kNoHandle = ~uint64_t{0};

// 64-bit FNV-1a of the path's bytes; 0 becomes 1.
uint64_t pathInode(std::string_view path);

// True for the metadata files macOS leaves everywhere ("._*", ".DS_Store").
bool isAppleMetadataFile(std::string_view path);

// ENOENT for ErrNotFound anywhere in the chain, else EIO (positive).
int toErrno(const Error& err);

// A code and, on success, a handle (kNoHandle on failure), and how the kernel
// is to read the file: bypassing its page cache, or keeping the pages it has.
struct OpenResult {
    int Code = 0;
    uint64_t Fh = kNoHandle;
    bool DirectIO = false;
    bool KeepCache = false;
};

// The host's fill function for directory listings: hands one entry (with
// attributes, or null) and the next offset; returns true when the host's
// buffer is full.
using FillFunc = std::function<bool(const char* name, const struct stat* st, off_t nextOffset)>;

class Filesystem {
public:
    static constexpr util::Duration kDefaultHandlerTimeout = std::chrono::seconds(5);
    static constexpr size_t kDefaultMaxResolutions = 64;

    // An absent logger means the process-wide default. Reads the process's
    // real user and group ids once.
    explicit Filesystem(std::shared_ptr<NodeResolver> resolver, std::optional<logging::Logger> logger = std::nullopt);
    Filesystem(const Filesystem&) = delete;
    Filesystem& operator=(const Filesystem&) = delete;

    // Installs (or, with an empty function, clears) the Init notification.
    void setOnInit(std::function<void()> fn);

    // Settings for tests; production keeps the defaults.
    void SetHandlerTimeout(util::Duration d);
    util::Duration HandlerTimeout() const;
    // 0 removes the bound on concurrent resolutions.
    void SetMaxResolutions(size_t capacity);
    // Threads of the pool that runs resolutions which may wait (tests and
    // benchmarks).
    size_t PoolThreads() const { return pool_->Threads(); }

    // Host callbacks.
    void Init();
    void Destroy() {}
    int Getattr(const char* path, struct stat* st, uint64_t fh);
    OpenResult Opendir(const char* path);
    int Readdir(const char* path, const FillFunc& fill, off_t offset, uint64_t fh);
    int Releasedir(const char* path, uint64_t fh);
    OpenResult Open(const char* path, int flags);
    int Read(const char* path, char* buf, size_t size, off_t offset, uint64_t fh);
    int Release(const char* path, uint64_t fh);
    int Getxattr(const char* path, const char* name);
    int Listxattr(const char* path);

    // Every change is refused.
    int Write(const char*, const char*, size_t, off_t, uint64_t) { return -EROFS; }
    int Mkdir(const char*, mode_t) { return -EROFS; }
    int Mknod(const char*, mode_t, dev_t) { return -EROFS; }
    int Unlink(const char*) { return -EROFS; }
    int Rmdir(const char*) { return -EROFS; }
    int Rename(const char*, const char*) { return -EROFS; }
    int Truncate(const char*, off_t) { return -EROFS; }
    int Chmod(const char*, mode_t) { return -EROFS; }
    int Chown(const char*, uid_t, gid_t) { return -EROFS; }
    int Link(const char*, const char*) { return -EROFS; }
    int Symlink(const char*, const char*) { return -EROFS; }
    int Utimens(const char*, const struct timespec*) { return -EROFS; }
    OpenResult Create(const char*, int, mode_t) { return OpenResult{-EROFS, kNoHandle}; }

    // Not implemented.
    int Access(const char*, int) { return -ENOSYS; }
    int Statfs(const char*, struct statvfs*) { return -ENOSYS; }
    int Flush(const char*, uint64_t) { return -ENOSYS; }
    int Fsync(const char*, int, uint64_t) { return -ENOSYS; }
    int Fsyncdir(const char*, int, uint64_t) { return -ENOSYS; }
    int Setxattr(const char*, const char*, const char*, size_t, int) { return -ENOSYS; }
    int Removexattr(const char*, const char*) { return -ENOSYS; }
    std::pair<int, std::string> Readlink(const char*) { return {-ENOSYS, std::string()}; }

private:
    // The snapshot behind one open file: its content, produced on demand
    // from what the resolver captured at Open. `pageCache`: read through the
    // kernel's page cache (counted in its path's PageCacheState).
    struct FileHandle {
        std::shared_ptr<const core::ContentSource> Content;
        int64_t Size = 0;
        util::Time ModTime;
        uint64_t Revision = 0;
        std::string Path;
        bool PageCache = false;
    };

    // A file's version: its size and time, or, for a file with a revision,
    // its size and revision (its time is that of the answer).
    struct Version {
        int64_t Size = 0;
        util::Time ModTime;
        uint64_t Revision = 0;
        bool operator==(const Version& o) const {
            return Size == o.Size && Revision == o.Revision && (Revision != 0 || ModTime == o.ModTime);
        }
    };

    // What the kernel may hold for one file path (see the top of this file).
    struct PageCacheState {
        Version First;            // the version of every answer and open so far, unless `Changed`
        bool Changed = false;     // another version was answered or opened
        uint32_t CacheOpens = 0;  // open handles reading through the page cache (all of `First`)
    };

    // Records attributes about to be answered for a file path and returns
    // those to answer: `v`, or while handles read the cached version through
    // the page cache and `v` differs, that version.
    Version answerAttributes(const std::string& path, const Version& v);
    // Decides how an open of `v` at `path` is read; counts a page-cache open.
    bool openThroughPageCache(const std::string& path, const Version& v);

    // Runs fn on the calling thread when the resolver answers `path` from
    // memory; otherwise on a pool worker under the handler timeout and the
    // admission bound, ErrHandlerTimeout when either limit passes first.
    template <typename T, typename F>
    Result<T> resolveWithTimeout(const char* op, const char* path, F&& fn);
    template <typename T>
    Result<T> resolveOnPool(const char* op, const char* path, std::function<Result<T>()> fn);

    void fillAttr(struct stat* st, NodeType type, int64_t size, const util::Time& mtime, std::string_view path) const;
    std::shared_ptr<const FileHandle> findHandle(uint64_t fh) const;

    class Semaphore;

    std::shared_ptr<NodeResolver> resolver_;
    logging::Logger logger_;
    uint32_t uid_;
    uint32_t gid_;

    mutable util::Mutex initMu_;
    std::function<void()> onInit_ RUVO_GUARDED_BY(initMu_);

    mutable util::SharedMutex timeoutMu_;
    util::Duration handlerTimeout_ RUVO_GUARDED_BY(timeoutMu_) = kDefaultHandlerTimeout;

    mutable util::SharedMutex semaphoreMu_;
    std::shared_ptr<Semaphore> semaphore_ RUVO_GUARDED_BY(semaphoreMu_);  // null: no bound

    std::atomic<uint64_t> nextFH_{0};

    mutable util::Mutex pageCacheMu_;
    std::unordered_map<std::string, PageCacheState> pageCache_ RUVO_GUARDED_BY(pageCacheMu_);  // file path -> state

    mutable util::SharedMutex handlesMu_;
    std::unordered_map<uint64_t, std::shared_ptr<const FileHandle>> fileHandles_ RUVO_GUARDED_BY(handlesMu_);

    // Runs the bounded resolutions; declared last so it is destroyed first.
    std::unique_ptr<TaskPool> pool_;
};

}  // namespace ruvo::fuse
