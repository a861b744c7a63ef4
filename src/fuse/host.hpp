// The FUSE host: runs the kernel request loop for one mount of a Filesystem
// filesystem object.
//
// HostInterface is what the mount manager drives (tests replace it).
// Mount(path, options) runs the loop on the calling thread and returns only
// when the filesystem has been unmounted or the mount failed: true when the
// loop ran and ended normally. Unmount() asks the running loop to end by
// unmounting the path; false when that failed (the mount stays served).
//
// FuseHost is the real one over libfuse 2's high-level interface with its
// multi-threaded loop. Thread safety: Unmount may be called from any thread
// while Mount runs; mu_ guards the loop state fields.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fuse/filesystem.hpp"
#include "util/mutex.hpp"

struct fuse;
struct fuse_chan;

namespace ruvo::fuse {

class HostInterface {
public:
    virtual ~HostInterface() = default;
    virtual bool Mount(const std::string& path, const std::vector<std::string>& options) = 0;
    virtual bool Unmount() = 0;
    // Makes the kernel forget what it cached under the top-level entry
    // `name` (names, attributes, and so file sizes), so that the next access
    // asks the filesystem again. Does nothing when nothing is mounted.
    virtual void InvalidateEntry(const std::string& name) { (void)name; }
};

class FuseHost : public HostInterface {
public:
    explicit FuseHost(std::shared_ptr<Filesystem> fs);

    bool Mount(const std::string& path, const std::vector<std::string>& options) override;
    bool Unmount() override;
    void InvalidateEntry(const std::string& name) override;

private:
    std::shared_ptr<Filesystem> fs_;

    util::Mutex mu_;
    struct ::fuse* fuse_ RUVO_GUARDED_BY(mu_) = nullptr;  // set while the loop may run
    std::string path_ RUVO_GUARDED_BY(mu_);
    bool exitRequested_ RUVO_GUARDED_BY(mu_) = false;  // Unmount before the loop started
    bool ended_ RUVO_GUARDED_BY(mu_) = false;          // the loop has ended

    // fuse_'s channel, for notifications to the kernel.
    struct ::fuse_chan* chan_ RUVO_GUARDED_BY(mu_) = nullptr;
};

}  // namespace ruvo::fuse
