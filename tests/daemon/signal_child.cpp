// A daemon in a process of its own, driven by real signals from a test.
//
//   daemon_signal_child <socket> <graceful|stuck|stuck-start> <marker file> <shutdown ms>
//
// The marker file is created when the stop reaches the unmount. In stuck mode
// the unmount never returns; in stuck-start mode the post-mount hook never
// returns (it creates "starting" next to the marker first). Exit status: 0
// after a normal stop, 2 when Run fails.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "daemon/daemon.hpp"
#include "ipc/server.hpp"

using namespace ruvo;

namespace {

class ChildMounter : public daemon::Mounter {
public:
    ChildMounter(bool stuck, std::string marker) : stuck_(stuck), marker_(std::move(marker)) {}
    bool IsMounted() override { return true; }
    Status Mount() override { return Ok(); }
    Status Remount() override { return Ok(); }
    Status Unmount() override {
        ::close(::open(marker_.c_str(), O_CREAT | O_WRONLY, 0600));
        while (stuck_) std::this_thread::sleep_for(std::chrono::seconds(1));
        return Ok();
    }
    Status Close() override { return Unmount(); }

private:
    bool stuck_;
    std::string marker_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <socket> <graceful|stuck> <marker> <shutdown ms>\n", argv[0]);
        return 2;
    }
    const std::string socket = argv[1];
    auto server = ipc::NewServer(socket);
    auto mounter = std::make_shared<ChildMounter>(std::string(argv[2]) == "stuck", argv[3]);
    daemon::Options opts;
    opts.Logger = logging::Logger(std::make_shared<logging::FdSink>(2), logging::Level::Info);
    if (std::string(argv[2]) == "stuck-start") {
        const std::string marker = argv[3];
        const std::string starting = marker.substr(0, marker.rfind('/') + 1) + "starting";
        // A post-mount step that never ends.
        class Stuck : public daemon::MountSteps {
        public:
            explicit Stuck(std::string starting) : starting_(std::move(starting)) {}
            void AfterMount() override {
                ::close(::open(starting_.c_str(), O_CREAT | O_WRONLY, 0600));
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            }

        private:
            std::string starting_;
        };
        opts.MountSteps = std::make_shared<Stuck>(starting);
    }
    daemon::Daemon d(socket, "/nonexistent-mount", std::chrono::milliseconds(std::atoi(argv[4])), server, mounter,
                     opts);
    d.RegisterHandlers();
    auto r = d.Run(util::Context::Background());
    if (!r) {
        std::fprintf(stderr, "run: %s\n", r.error().message().c_str());
        return 2;
    }
    return 0;
}
