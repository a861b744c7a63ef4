// Bridges libfuse's high-level callback table (API level 26) to a Filesystem object. Each callback
// fetches the object from the FUSE context's private data, forwards path, flags and handle, and
// copies OpenResult fields back into fuse_file_info. FuseHost mounts with that table and serves
// requests on libfuse's multithreaded loop, recording the live fuse and channel under mu_ so that
// InvalidateEntry and Unmount on other threads know whether a loop runs. An Unmount before the
// loop starts sets exitRequested_, which makes Mount skip the loop; after the loop ends, ended_
// turns both calls into no-ops.
#define FUSE_USE_VERSION 26
#include "fuse/host.hpp"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/context.hpp"
#include "util/subprocess.hpp"

namespace ruvo::fuse {

namespace {

// private_data is the Filesystem pointer that Mount passes to fuse_new and opInit returns, so
// every callback reaches the same object.
Filesystem* self() { return static_cast<Filesystem*>(fuse_get_context()->private_data); }

int opGetattr(const char* path, struct stat* st) { return self()->Getattr(path, st, 0); }
// fi may be null; 0 then means no handle, which Filesystem treats like kNoHandle.
int opFgetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    return self()->Getattr(path, st, fi ? fi->fh : 0);
}

int opOpendir(const char* path, struct fuse_file_info* fi) {
    OpenResult r = self()->Opendir(path);
    fi->fh = r.Fh;
    return r.Code;
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi) {
    // Adapts libfuse's filler, which returns nonzero when its buffer is full, to the bool
    // FillFunc. The reference captures hold only while this call runs.
    FillFunc fill = [&](const char* name, const struct stat* st, off_t next) {
        return filler(buf, name, st, next) != 0;
    };
    return self()->Readdir(path, fill, offset, fi ? fi->fh : 0);
}

int opReleasedir(const char* path, struct fuse_file_info* fi) { return self()->Releasedir(path, fi ? fi->fh : 0); }

int opOpen(const char* path, struct fuse_file_info* fi) {
    OpenResult r = self()->Open(path, fi->flags);
    fi->fh = r.Fh;
    // On success Open sets exactly one of direct_io and keep_cache; on failure neither.
    fi->direct_io = r.DirectIO ? 1 : 0;
    fi->keep_cache = r.KeepCache ? 1 : 0;
    return r.Code;
}

int opRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return self()->Read(path, buf, size, offset, fi ? fi->fh : 0);
}

int opRelease(const char* path, struct fuse_file_info* fi) { return self()->Release(path, fi ? fi->fh : 0); }

int opGetxattr(const char* path, const char* name, char*, size_t) { return self()->Getxattr(path, name); }
int opListxattr(const char* path, char*, size_t) { return self()->Listxattr(path); }

int opWrite(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    return self()->Write(path, buf, size, off, fi ? fi->fh : 0);
}
int opMkdir(const char* path, mode_t mode) { return self()->Mkdir(path, mode); }
int opMknod(const char* path, mode_t mode, dev_t dev) { return self()->Mknod(path, mode, dev); }
int opUnlink(const char* path) { return self()->Unlink(path); }
int opRmdir(const char* path) { return self()->Rmdir(path); }
int opRename(const char* from, const char* to) { return self()->Rename(from, to); }
int opTruncate(const char* path, off_t size) { return self()->Truncate(path, size); }
// Truncation through a handle goes to the path-only Truncate, which refuses every size.
int opFtruncate(const char* path, off_t size, struct fuse_file_info*) { return self()->Truncate(path, size); }
int opChmod(const char* path, mode_t mode) { return self()->Chmod(path, mode); }
int opChown(const char* path, uid_t uid, gid_t gid) { return self()->Chown(path, uid, gid); }
int opLink(const char* from, const char* to) { return self()->Link(from, to); }
int opSymlink(const char* target, const char* link) { return self()->Symlink(target, link); }
int opUtimens(const char* path, const struct timespec tv[2]) { return self()->Utimens(path, tv); }
int opCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    OpenResult r = self()->Create(path, fi->flags, mode);
    fi->fh = r.Fh;
    return r.Code;
}
int opAccess(const char* path, int mask) { return self()->Access(path, mask); }
int opStatfs(const char* path, struct statvfs* st) { return self()->Statfs(path, st); }
int opFlush(const char* path, struct fuse_file_info* fi) { return self()->Flush(path, fi ? fi->fh : 0); }
int opFsync(const char* path, int datasync, struct fuse_file_info* fi) {
    return self()->Fsync(path, datasync, fi ? fi->fh : 0);
}
int opFsyncdir(const char* path, int datasync, struct fuse_file_info* fi) {
    return self()->Fsyncdir(path, datasync, fi ? fi->fh : 0);
}
int opSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    return self()->Setxattr(path, name, value, size, flags);
}
int opRemovexattr(const char* path, const char* name) { return self()->Removexattr(path, name); }
// Copies at most size - 1 bytes and always writes the terminator, cutting a longer target short;
// with size 0 nothing is written.
int opReadlink(const char* path, char* buf, size_t size) {
    auto [code, target] = self()->Readlink(path);
    if (code != 0) return code;
    if (size == 0) return 0;
    const size_t n = std::min(target.size(), size - 1);
    std::memcpy(buf, target.data(), n);
    buf[n] = '\0';
    return 0;
}

// The returned Filesystem becomes the context's private data and is what opDestroy later receives
// as data.
void* opInit(struct fuse_conn_info*) {
    Filesystem* fs = self();
    fs->Init();
    return fs;
}
void opDestroy(void* data) { static_cast<Filesystem*>(data)->Destroy(); }

// Zeroing first leaves every callback not set below null, which libfuse treats as unsupported.
struct fuse_operations makeOperations() {
    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = opGetattr;
    ops.fgetattr = opFgetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.truncate = opTruncate;
    ops.ftruncate = opFtruncate;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.statfs = opStatfs;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.setxattr = opSetxattr;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.removexattr = opRemovexattr;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.releasedir = opReleasedir;
    ops.fsyncdir = opFsyncdir;
    ops.init = opInit;
    ops.destroy = opDestroy;
    ops.access = opAccess;
    ops.create = opCreate;
    ops.utimens = opUtimens;
    // Paths are needed by every callback; handles carry snapshots.
    ops.flag_nullpath_ok = 0;
    return ops;
}

// Built once at static initialization; Mount passes its address and size to fuse_new.
const struct fuse_operations kOperations = makeOperations();

}  // namespace

FuseHost::FuseHost(std::shared_ptr<Filesystem> fs) : fs_(std::move(fs)) {}

bool FuseHost::Mount(const std::string& path, const std::vector<std::string>& options) {
    // argv[0] is the program name "ruvo", followed by the caller's options and then the fixed -o
    // options. A failed append frees the partial list and fails the mount.
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    bool ok = fuse_opt_add_arg(&args, "ruvo") == 0;
    for (const auto& o : options) ok = ok && fuse_opt_add_arg(&args, o.c_str()) == 0;
    // The kernel must see the inode numbers the filesystem object gives;
    // fsname names the mount in the mount table.
    ok = ok && fuse_opt_add_arg(&args, "-o") == 0 && fuse_opt_add_arg(&args, "use_ino,fsname=ruvo") == 0;
    if (!ok) {
        fuse_opt_free_args(&args);
        return false;
    }

    struct fuse_chan* ch = fuse_mount(path.c_str(), &args);
    if (ch == nullptr) {
        fuse_opt_free_args(&args);
        return false;
    }
    struct ::fuse* f = fuse_new(ch, &args, &kOperations, sizeof kOperations, fs_.get());
    fuse_opt_free_args(&args);
    if (f == nullptr) {
        // A failed fuse_new undoes the mount, so no stale mount point remains.
        fuse_unmount(path.c_str(), ch);
        return false;
    }

    bool skip;
    {
        // Publishing the handles and reading exitRequested_ in one critical section means a racing
        // Unmount either sees fuse_ set or makes Mount skip the loop.
        util::MutexLock lock(mu_);
        fuse_ = f;
        chan_ = ch;
        path_ = path;
        skip = exitRequested_;
    }
    int rc = 0;
    // Blocks until the session ends, dispatching requests on several threads; a skipped loop
    // leaves rc at 0.
    if (!skip) rc = fuse_loop_mt(f);
    {
        util::MutexLock lock(mu_);
        // Cleared before the teardown below, so InvalidateEntry, which holds mu_ while it
        // notifies, never uses a channel being destroyed.
        fuse_ = nullptr;
        chan_ = nullptr;
        ended_ = true;
    }
    // Closes the channel; unmounts only when the kernel still has the mount
    // (the loop ended some other way).
    fuse_unmount(path.c_str(), ch);
    fuse_destroy(f);
    return rc == 0;
}

void FuseHost::InvalidateEntry(const std::string& name) {
    // Held across the notification so that the channel outlives it; the
    // kernel handles it without waiting for our request threads.
    util::MutexLock lock(mu_);
    // A no-op unless a loop is currently serving.
    if (fuse_ == nullptr || chan_ == nullptr || ended_) return;
    // Invalidates `name` only as a direct child of the root; it names one entry, not a path.
    fuse_lowlevel_notify_inval_entry(chan_, FUSE_ROOT_ID, name.data(), name.size());
}

bool FuseHost::Unmount() {
    std::string path;
    {
        util::MutexLock lock(mu_);
        // A loop that already ended counts as unmounted.
        if (ended_) return true;
        if (fuse_ == nullptr) {
            exitRequested_ = true;
            return true;
        }
        path = path_;
    }
    // Unmounting makes the kernel end the connection; the loop then sees the
    // device go away and returns. A busy mount stays and keeps being served.
    if (::geteuid() == 0) return ::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0;
    auto st =
        util::RunCommand(util::Context::Background().WithTimeout(std::chrono::seconds(5)), "fusermount", {"-u", path});
    return st.has_value();
}

}  // namespace ruvo::fuse
