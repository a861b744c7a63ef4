// Mounts a small tree at argv[1] and serves it until killed: the test of
// stale mounts kills this process with SIGKILL to leave a dead mount behind.
#include <unistd.h>

#include <cstdio>

#include "fuse/fakes.hpp"
#include "fuse/mount_manager.hpp"
#include "fuse/tree_resolver.hpp"

int main(int argc, char** argv) {
    using namespace ruvo::fuse;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT\n", argv[0]);
        return 2;
    }
    auto tree = std::make_shared<testing::FakeTree>();
    tree->SetFile("issues/open/1.md", "one\n");
    ProjectMap m;
    m["widgets"].Profiles["github"] = ProfileMapping{tree};
    auto fs = std::make_shared<Filesystem>(std::make_shared<TreeResolver>(std::move(m)), ruvo::logging::Logger::Discard());
    MountManager mgr(fs, argv[1], ruvo::logging::Logger::Discard());
    if (auto s = mgr.Mount(); !s) {
        std::fprintf(stderr, "mount: %s\n", s.error().message().c_str());
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
