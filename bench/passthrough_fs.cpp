// The floor of scripts/bench-mount.sh: a libfuse 2 filesystem that passes
// every request through to the files under --source and does nothing else
// (lstat for attributes, a directory read for listings, open + pread + close
// for files). It is mounted with the
// daemon's mount options and multi-threaded loop, so timing the same tools
// over it shows what FUSE itself costs on this machine; whatever the real
// mount costs beyond it is ours.
//
//   ruvo_bench_passthrough --source DIR --mount DIR
//
// Names beginning with '.' are left out of listings (they stay reachable by
// name), as the real mount hides its .index.json files. Serves until SIGINT
// or SIGTERM, then unmounts. Prints "ready" once mounted.
#define FUSE_USE_VERSION 26
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuse/mount_manager.hpp"

namespace {

std::string gSource;

std::string sourcePath(const char* path) { return gSource + path; }

int ptGetattr(const char* path, struct stat* st) { return ::lstat(sourcePath(path).c_str(), st) == 0 ? 0 : -errno; }

int ptReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*) {
    DIR* d = ::opendir(sourcePath(path).c_str());
    if (d == nullptr) return -errno;
    while (struct dirent* e = ::readdir(d)) {
        const bool dots = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
        if (e->d_name[0] == '.' && !dots) continue;
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0) != 0) break;
    }
    ::closedir(d);
    return 0;
}

int ptOpen(const char* path, struct fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const int fd = ::open(sourcePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    // The files never change: the kernel keeps what it read of them.
    fi->keep_cache = 1;
    return 0;
}

int ptRead(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int ptRelease(const char*, struct fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

// Extended attributes get the real mount's answers (none), without asking
// the disk, so the kernel sends both mounts the same requests.
int ptGetxattr(const char*, const char*, char*, size_t) { return -ENODATA; }
int ptListxattr(const char*, char*, size_t) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    std::string mount;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--source")
            gSource = argv[i + 1];
        else if (flag == "--mount")
            mount = argv[i + 1];
    }
    if (gSource.empty() || mount.empty()) {
        std::fprintf(stderr, "usage: %s --source DIR --mount DIR\n", argv[0]);
        return 2;
    }
    ::mkdir(mount.c_str(), 0755);

    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = ptGetattr;
    ops.readdir = ptReaddir;
    ops.open = ptOpen;
    ops.read = ptRead;
    ops.release = ptRelease;
    ops.getxattr = ptGetxattr;
    ops.listxattr = ptListxattr;

    // The daemon's mount options, and the host's own: the kernel sees the
    // inode numbers the filesystem gives.
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "floor");
    for (const auto& a : ruvo::fuse::mountOptions()) fuse_opt_add_arg(&args, a.c_str());
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, "use_ino,fsname=floor");
    struct fuse_chan* ch = fuse_mount(mount.c_str(), &args);
    if (ch == nullptr) return 1;
    struct fuse* f = fuse_new(ch, &args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (f == nullptr) {
        fuse_unmount(mount.c_str(), ch);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(f));
    std::printf("ready\n");
    std::fflush(stdout);
    const int rc = fuse_loop_mt(f);
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(mount.c_str(), ch);
    fuse_destroy(f);
    return rc == 0 ? 0 : 1;
}
