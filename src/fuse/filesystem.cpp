/*
 * Implements the read-only filesystem callbacks. Each call resolves its path through the
 * NodeResolver: inline when the resolver answers from memory, otherwise on the task pool under one
 * deadline and an admission semaphore. The result becomes stat fields, directory entries, a handle
 * or bytes. Open stores an immutable FileHandle snapshot under a fresh handle number, which
 * Getattr, Read and Release later look up, so an open file is never resolved again. A per-path
 * PageCacheState, shared by Getattr, Open and Release under pageCacheMu_, decides whether the
 * kernel may keep cached pages and which size Getattr reports while such opens exist; Init clears
 * it for each new mount.
 */
#include "fuse/filesystem.hpp"

#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace ruvo::fuse {

const Error ErrHandlerTimeout = Error::Sentinel("FUSE handler timeout");

using logging::Level;
using Clock = std::chrono::steady_clock;

// Folds each byte in with XOR, then multiplies by the FNV prime, relying on unsigned wrap-around.
// Mapping 0 to 1 keeps every inode nonzero, and the same path always gives the same number.
uint64_t pathInode(std::string_view path) {
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h == 0 ? 1 : h;
}

// Strips trailing slashes (a lone "/" stays) and tests only the last component: "/a/._b" and
// "/a/.DS_Store/" match, while "/._a/b" does not. An empty path counts as "." and never matches.
bool isAppleMetadataFile(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string_view last;
    if (path.empty()) {
        last = ".";
    } else if (path == "/") {
        last = "/";
    } else {
        const size_t slash = path.rfind('/');
        last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    }
    return last.starts_with("._") || last == ".DS_Store";
}

// Every error other than not-found collapses to EIO, ErrHandlerTimeout included; callers negate
// the value before returning it to the host.
int toErrno(const Error& err) { return err.Is(ErrNotFound) ? ENOENT : EIO; }

// A bounded set of admission tokens.
class Filesystem::Semaphore {
public:
    explicit Semaphore(size_t capacity) : capacity_(capacity) {}

    // Takes a token, waiting until `deadline` at most. False when none came.
    bool Acquire(Clock::time_point deadline) {
        util::MutexLock lock(mu_);
        // Loops because a wake-up may be spurious, or another waiter may take the freed token
        // first.
        while (used_ >= capacity_) {
            // Fails only when the wait timed out and still no token is free; a token freed right
            // at the deadline is still taken.
            if (!cv_.WaitUntil(mu_, deadline) && used_ >= capacity_) return false;
        }
        ++used_;
        return true;
    }

    void Release() {
        {
            util::MutexLock lock(mu_);
            // Must follow exactly one successful Acquire on this same semaphore.
            --used_;
        }
        // Notifies after the lock is dropped, so the woken waiter does not block on mu_ straight
        // away; one freed token wakes at most one waiter.
        cv_.NotifyOne();
    }

private:
    util::Mutex mu_;
    util::CondVar cv_;
    const size_t capacity_;
    size_t used_ RUVO_GUARDED_BY(mu_) = 0;
};

namespace {

// One-slot result queue: the task always delivers and finishes, whether or
// not anybody still waits.
template <typename T>
struct ResultSlot {
    // Mu guards Value; Cv wakes a caller sleeping in resolveOnPool.
    util::Mutex Mu;
    util::CondVar Cv;
    std::optional<Result<T>> Value RUVO_GUARDED_BY(Mu);
    std::atomic<bool> Ready{false};  // set with `Value`, read without Mu

    // Called exactly once, by the pool task. Task and caller each hold the slot through a
    // shared_ptr, so a caller that timed out and returned leaves the slot alive until Put ends.
    void Put(Result<T> v) {
        {
            util::MutexLock lock(Mu);
            Value.emplace(std::move(v));
        }
        // Announced after the lock is released, so a polling caller that sees
        // it takes the lock without contending for it (and sleeping).
        Ready.store(true, std::memory_order_release);
        Cv.NotifyOne();
    }
};

// How long a caller polls (yielding its core) for a quick result before it
// sleeps on the slot. A store answer usually arrives within this time, even
// when the worker had to be woken first, and the caller then is not put to
// sleep and woken again. The poll never runs past the call's deadline.
constexpr auto kResultSpin = std::chrono::microseconds(200);

}  // namespace

// Starts with an admission bound of kDefaultMaxResolutions; the handler timeout takes its default
// from the member initializer.
Filesystem::Filesystem(std::shared_ptr<NodeResolver> resolver, std::optional<logging::Logger> logger)
    : resolver_(std::move(resolver)),
      logger_(logger ? *logger : logging::Default()),
      uid_(static_cast<uint32_t>(::getuid())),
      gid_(static_cast<uint32_t>(::getgid())),
      semaphore_(std::make_shared<Semaphore>(kDefaultMaxResolutions)),
      pool_(std::make_unique<TaskPool>()) {}

// Guarded because Init reads the callback on a host thread.
void Filesystem::setOnInit(std::function<void()> fn) {
    util::MutexLock lock(initMu_);
    onInit_ = std::move(fn);
}

// Read afresh by every pooled resolution, so a new value applies only to resolutions that start
// after it.
void Filesystem::SetHandlerTimeout(util::Duration d) {
    util::WriterLock lock(timeoutMu_);
    handlerTimeout_ = d;
}

util::Duration Filesystem::HandlerTimeout() const {
    util::ReaderLock lock(timeoutMu_);
    return handlerTimeout_;
}

// The new semaphore is built before the lock is taken. Resolutions already holding the old one
// keep their own shared_ptr and release into it, so tokens held at the swap do not count against
// the new bound.
void Filesystem::SetMaxResolutions(size_t capacity) {
    auto next = capacity == 0 ? nullptr : std::make_shared<Semaphore>(capacity);
    util::WriterLock lock(semaphoreMu_);
    semaphore_ = std::move(next);
}

void Filesystem::Init() {
    {
        // A new mount: the kernel holds nothing of this filesystem yet.
        util::MutexLock lock(pageCacheMu_);
        pageCache_.clear();
    }
    std::function<void()> fn;
    {
        util::MutexLock lock(initMu_);
        // Copied under the lock and run outside it, so the callback never runs under initMu_ and
        // may itself call setOnInit.
        fn = onInit_;
    }
    if (fn) fn();
}

template <typename T, typename F>
Result<T> Filesystem::resolveWithTimeout(const char* op, const char* path, F&& fn) {
    // The in-memory path calls fn directly, with no deadline and no token; only the pool path
    // type-erases it into std::function.
    if (resolver_->InMemory(path)) return fn();
    return resolveOnPool<T>(op, path, std::function<Result<T>()>(std::forward<F>(fn)));
}

template <typename T>
Result<T> Filesystem::resolveOnPool(const char* op, const char* path, std::function<Result<T>()> fn) {
    // Read once, so the token wait and the result wait share one deadline: with 5 s, a caller that
    // waits 2 s for a token has 3 s left for the result.
    const util::Duration timeout = HandlerTimeout();
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);

    std::shared_ptr<Semaphore> sem;
    {
        util::ReaderLock lock(semaphoreMu_);
        // A copy is taken under the read lock, so a concurrent SetMaxResolutions cannot free the
        // semaphore this call acquires and releases.
        sem = semaphore_;
    }
    // A null semaphore means no bound, and no token is taken.
    if (sem && !sem->Acquire(deadline)) {
        logger_.Warn("FUSE semaphore acquisition timeout", {{"op", op}, {"path", path}, {"timeout", timeout}});
        return Fail(ErrHandlerTimeout);
    }
    // Releases the token on every return below, including the timeouts. A caller that gives up
    // frees its token at once, so a task still running in the background no longer counts against
    // the bound.
    struct Token {
        Semaphore* S;
        ~Token() {
            if (S) S->Release();
        }
    } token{sem.get()};

    // The task captures the slot, so a late Put after a timeout still writes into live memory, and
    // its result is dropped together with the slot.
    auto slot = std::make_shared<ResultSlot<T>>();
    pool_->Submit([slot, fn = std::move(fn)] { slot->Put(fn()); });

    // Yields for at most kResultSpin, cut short by the deadline: with 5 s left it polls 200 µs,
    // with 100 µs left it polls 100 µs.
    const Clock::time_point spinUntil = std::min(deadline, Clock::now() + kResultSpin);
    while (!slot->Ready.load(std::memory_order_acquire) && Clock::now() < spinUntil) std::this_thread::yield();

    // Value is checked again under the lock, since the result may land just after the poll ends.
    // WaitUntil returning false with Value still empty means the deadline passed.
    util::MutexLock lock(slot->Mu);
    while (!slot->Value.has_value()) {
        if (!slot->Cv.WaitUntil(slot->Mu, deadline) && !slot->Value.has_value()) {
            // Unlocked before logging, so a late Put is not held up by the log write.
            lock.Unlock();
            logger_.Warn("FUSE handler timeout", {{"op", op}, {"path", path}, {"timeout", timeout}});
            return Fail(ErrHandlerTimeout);
        }
    }
    return std::move(*slot->Value);
}

// Directories get mode 0555, two links and size 0; files get 0444. Every node gets the process's
// uid and gid, an inode hashed from the full path (matching use_ino at mount), and mtime for all
// three timestamps.
void Filesystem::fillAttr(struct stat* st, NodeType type, int64_t size, const util::Time& mtime,
                    std::string_view path) const {
    std::memset(st, 0, sizeof *st);
    if (type == NodeDir) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        st->st_size = 0;
    } else {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = size;
    }
    st->st_uid = uid_;
    st->st_gid = gid_;
    st->st_ino = pathInode(path);
    const struct timespec ts { static_cast<time_t>(mtime.UnixSeconds()), static_cast<long>(mtime.Nanos()) };
    st->st_atim = ts;
    st->st_mtim = ts;
    st->st_ctim = ts;
}

// The first answer for a path records v as First. Any later different version sets Changed, which
// stays set until Init clears the map. Example: First is 100 bytes and a cached open exists; the
// file grows to 120, and Getattr answers 100 until that open is released, then 120.
Filesystem::Version Filesystem::answerAttributes(const std::string& path, const Version& v) {
    util::MutexLock lock(pageCacheMu_);
    auto [it, inserted] = pageCache_.try_emplace(path, PageCacheState{v});
    PageCacheState& c = it->second;
    if (inserted || c.First == v) return v;
    c.Changed = true;
    // The kernel cuts page-cache reads at the size it holds: while handles
    // read the cached version that way, it keeps hearing that version.
    return c.CacheOpens > 0 ? c.First : v;
}

// Keeps the cache only when a Getattr has recorded the path, nothing has changed since, and this
// open is of First.
bool Filesystem::openThroughPageCache(const std::string& path, const Version& v) {
    util::MutexLock lock(pageCacheMu_);
    auto it = pageCache_.find(path);
    // No answer recorded for the path: the kernel's size for it is unknown.
    if (it == pageCache_.end()) return false;
    PageCacheState& c = it->second;
    // A mismatch here also sets Changed, so once a path has shown two versions, every later open
    // of it uses direct_io.
    if (c.Changed || !(c.First == v)) {
        c.Changed = true;
        return false;
    }
    // Counted so that answerAttributes keeps reporting First; Release takes it back.
    ++c.CacheOpens;
    return true;
}

std::shared_ptr<const Filesystem::FileHandle> Filesystem::findHandle(uint64_t fh) const {
    // Zero and kNoHandle both mean no open file. An unknown number, such as an Opendir handle,
    // which is never stored, also yields null.
    if (fh == 0 || fh == kNoHandle) return nullptr;
    util::ReaderLock lock(handlesMu_);
    auto it = fileHandles_.find(fh);
    return it == fileHandles_.end() ? nullptr : it->second;
}

int Filesystem::Getattr(const char* path, struct stat* st, uint64_t fh) {
    const bool debug = logger_.Enabled(Level::Debug);
    // Refused before any resolution, so the store is never asked for these names.
    if (isAppleMetadataFile(path)) {
        if (debug) logger_.Debug("FUSE Getattr", {{"path", path}, {"result", -ENOENT}, {"reason", "apple metadata"}});
        return -ENOENT;
    }
    // An open handle answers from its snapshot without resolving, so fstat on an open file never
    // waits for the store.
    if (auto h = findHandle(fh)) {
        const Version v = answerAttributes(path, Version{h->Size, h->ModTime, h->Revision});
        fillAttr(st, NodeFile, v.Size, v.ModTime, path);
        if (debug) logger_.Debug("FUSE Getattr", {{"path", path}, {"result", 0}, {"fh", fh}});
        return 0;
    }
    auto node =
        resolveWithTimeout<Node>("Getattr", path, [r = resolver_, p = std::string(path)] { return r->Stat(p); });
    if (!node) {
        const int code = -toErrno(node.error());
        if (debug) logger_.Debug("FUSE Getattr", {{"path", path}, {"result", code}});
        return code;
    }
    // Only files go through the page-cache bookkeeping; directories are answered as resolved.
    if (node->Type == NodeFile) {
        const Version v = answerAttributes(path, Version{node->Size, node->ModTime, node->Revision});
        fillAttr(st, NodeFile, v.Size, v.ModTime, path);
    } else {
        fillAttr(st, node->Type, node->Size, node->ModTime, path);
    }
    if (debug) logger_.Debug("FUSE Getattr", {{"path", path}, {"result", 0}});
    return 0;
}

OpenResult Filesystem::Opendir(const char* path) {
    const bool debug = logger_.Enabled(Level::Debug);
    auto node =
        resolveWithTimeout<Node>("Opendir", path, [r = resolver_, p = std::string(path)] { return r->Stat(p); });
    if (!node) {
        const int code = -toErrno(node.error());
        if (debug) logger_.Debug("FUSE Opendir", {{"path", path}, {"result", code}});
        return OpenResult{code, kNoHandle};
    }
    if (node->Type != NodeDir) {
        if (debug) logger_.Debug("FUSE Opendir", {{"path", path}, {"result", -ENOTDIR}});
        return OpenResult{-ENOTDIR, kNoHandle};
    }
    // Directory handles come from the same counter as file handles but are not stored, so
    // Releasedir has nothing to free. fetch_add(1) + 1 makes the first handle 1, never 0.
    const uint64_t fh = nextFH_.fetch_add(1) + 1;
    if (debug) logger_.Debug("FUSE Opendir", {{"path", path}, {"result", 0}, {"fh", fh}});
    return OpenResult{0, fh};
}

namespace {

// Examples: "/a/b/" gives "/a", "/a" gives "/", "/" gives "/", and "" gives "/".
std::string parentPath(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace

int Filesystem::Readdir(const char* path, const FillFunc& fill, off_t offset, uint64_t fh) {
    const bool debug = logger_.Enabled(Level::Debug);
    auto children = resolveWithTimeout<std::vector<DirEntry>>(
        "Readdir", path, [r = resolver_, p = std::string(path)] { return r->ListChildren(p); });
    if (!children) {
        const int code = -toErrno(children.error());
        if (debug) logger_.Debug("FUSE Readdir", {{"path", path}, {"result", code}, {"fh", fh}});
        return code;
    }

    const std::string_view dir(path);
    // Offsets index a virtual list: 0 is ".", 1 is "..", and k + 2 is child k.
    const size_t total = children->size() + 2;
    // A negative offset starts at 0; an offset past the end clamps to total and lists nothing.
    size_t index = offset < 0 ? 0 : std::min(static_cast<size_t>(offset), total);
    struct stat st;
    std::string full;
    for (; index < total; ++index) {
        const char* name;
        if (index == 0) {
            name = ".";
            fillAttr(&st, NodeDir, 0, util::Time(), dir);
        } else if (index == 1) {
            name = "..";
            // ".." gets the inode hashed from the parent path, with zero size and time.
            fillAttr(&st, NodeDir, 0, util::Time(), parentPath(dir));
        } else {
            const DirEntry& e = (*children)[index - 2];
            full.assign(dir);
            // Avoids a double slash under the root, so a child's inode hashes "/x", the same path
            // Getattr hashes for it.
            if (full != "/") full += '/';
            full += e.Name;
            fillAttr(&st, e.Type, e.Size, e.ModTime, full);
            name = e.Name.c_str();
        }
        // Stops as soon as the host reports its buffer full.
        if (fill(name, &st, 0)) break;
    }
    if (debug) {
        logger_.Debug(
            "FUSE Readdir",
            {{"path", path}, {"fh", fh}, {"offset", static_cast<long long>(offset)}, {"entries", children->size()}});
    }
    return 0;
}

int Filesystem::Releasedir(const char*, uint64_t) { return 0; }

OpenResult Filesystem::Open(const char* path, int flags) {
    const bool debug = logger_.Enabled(Level::Debug);
    if (isAppleMetadataFile(path)) {
        if (debug) logger_.Debug("FUSE Open", {{"path", path}, {"result", -ENOENT}, {"reason", "apple metadata"}});
        return OpenResult{-ENOENT, kNoHandle};
    }
    // Uses the resolver's Open rather than Stat, so the node carries the content captured now.
    auto node = resolveWithTimeout<Node>("Open", path, [r = resolver_, p = std::string(path)] { return r->Open(p); });
    int code = 0;
    if (!node) {
        code = -toErrno(node.error());
    } else if (node->Type == NodeDir) {
        code = -EISDIR;
    } else if ((flags & O_ACCMODE) != O_RDONLY) {
        code = -EROFS;
    }
    if (code != 0) {
        if (debug) logger_.Debug("FUSE Open", {{"path", path}, {"result", code}});
        return OpenResult{code, kNoHandle};
    }
    const uint64_t fh = nextFH_.fetch_add(1) + 1;
    // Prefers the node's Source and otherwise wraps its inline Content, so every handle reads
    // through one ContentSource.
    auto content = node->Source ? std::move(node->Source) : core::StringContent(std::move(node->Content));
    // The size comes from the content itself, so the Version compared for page-cache use and the
    // size Getattr reports match what Read serves.
    const int64_t size = content->Size();
    const bool pageCache = openThroughPageCache(path, Version{size, node->ModTime, node->Revision});
    // The path is kept only for page-cache handles, because Release needs it only to find their
    // counter.
    auto snapshot = std::make_shared<const FileHandle>(FileHandle{std::move(content), size, node->ModTime,
                                                                  node->Revision,
                                                                  pageCache ? std::string(path) : std::string(),
                                                                  pageCache});
    {
        util::WriterLock lock(handlesMu_);
        fileHandles_[fh] = std::move(snapshot);
    }
    if (debug) logger_.Debug("FUSE Open", {{"path", path}, {"result", 0}, {"fh", fh}, {"page_cache", pageCache}});
    // Every page the kernel holds for the path is of this version.
    return OpenResult{0, fh, !pageCache, pageCache};
}

int Filesystem::Read(const char* path, char* buf, size_t size, off_t offset, uint64_t fh) {
    const bool debug = logger_.Enabled(Level::Debug);
    // With a handle, reads the snapshot taken at Open; without one, resolves the path again and
    // reads its inline Content.
    std::shared_ptr<const FileHandle> h = findHandle(fh);
    const bool snapshot = h != nullptr;
    std::shared_ptr<const core::ContentSource> resolved;
    const core::ContentSource* content;
    if (h) {
        content = h->Content.get();
    } else {
        auto node =
            resolveWithTimeout<Node>("Read", path, [r = resolver_, p = std::string(path)] { return r->Resolve(p); });
        if (!node) {
            const int code = -toErrno(node.error());
            if (debug)
                logger_.Debug(
                    "FUSE Read",
                    {{"path", path}, {"result", code}, {"fh", fh}, {"offset", static_cast<long long>(offset)}});
            return code;
        }
        resolved = core::StringContent(std::move(node->Content));
        content = resolved.get();
    }
    const int64_t length = content->Size();
    // Negative offsets and offsets at or past the end read nothing and return 0 (end of file)
    // after a warning.
    if (offset >= 0 && offset < length) {
        auto copied = content->ReadAt(offset, buf, size);
        if (!copied) {
            logger_.Warn("FUSE Read failed",
                         {{"path", path}, {"offset", static_cast<long long>(offset)}, {"error", copied.error()}});
            if (debug)
                logger_.Debug(
                    "FUSE Read",
                    {{"path", path}, {"result", -EIO}, {"fh", fh}, {"offset", static_cast<long long>(offset)}});
            return -EIO;
        }
        const size_t n = *copied;
        if (debug) {
            logger_.Debug("FUSE Read", {{"path", path},
                                        {"fh", fh},
                                        {"offset", static_cast<long long>(offset)},
                                        {"snapshot", snapshot},
                                        {"bytes", n}});
        }
        return static_cast<int>(n);
    }
    logger_.Warn("FUSE Read beyond content", {{"path", path},
                                              {"offset", static_cast<long long>(offset)},
                                              {"size", static_cast<size_t>(length)},
                                              {"snapshot", snapshot}});
    if (debug)
        logger_.Debug("FUSE Read",
                      {{"path", path}, {"result", 0}, {"fh", fh}, {"offset", static_cast<long long>(offset)}});
    return 0;
}

int Filesystem::Release(const char*, uint64_t fh) {
    std::shared_ptr<const FileHandle> dropped;
    {
        util::WriterLock lock(handlesMu_);
        auto it = fileHandles_.find(fh);
        if (it != fileHandles_.end()) {
            // The snapshot is moved out under handlesMu_, so its content is destroyed after that
            // lock is released.
            dropped = std::move(it->second);
            fileHandles_.erase(it);
        }
    }
    if (dropped && dropped->PageCache) {
        util::MutexLock lock(pageCacheMu_);
        auto it = pageCache_.find(dropped->Path);
        // Never lets the count go below zero; the state may also be gone, since Init clears the
        // map.
        if (it != pageCache_.end() && it->second.CacheOpens > 0) --it->second.CacheOpens;
    }
    return 0;
}

int Filesystem::Getxattr(const char* path, const char* name) {
    // Any "com.apple." attribute answers ENOTSUP and every other name ENODATA; no attribute
    // exists, so no buffer is ever filled.
    const int code = std::string_view(name).starts_with("com.apple.") ? -ENOTSUP : -ENODATA;
    if (logger_.Enabled(Level::Debug))
        logger_.Debug("FUSE Getxattr", {{"path", path}, {"name", name}, {"result", code}});
    return code;
}

// Answers 0: an empty attribute list.
int Filesystem::Listxattr(const char*) { return 0; }

}  // namespace ruvo::fuse
