// A daemon with doubles, run on a background thread, driven by the real
// IPC client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "daemon/daemon.hpp"
#include "fakes.hpp"
#include "ipc/client.hpp"

namespace ruvo::daemon::testing {

using namespace std::chrono_literals;

class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ruvo-d-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        sock_ = dir_ + "/ruvo.sock";
        sink_ = std::make_shared<logging::StringSink>();
        mounter_ = std::make_shared<FakeMounter>(events_);
    }
    void TearDown() override {
        gate_.Open();  // a test that failed early may have left a stop waiting
        if (daemon_) {
            daemon_->Shutdown();
            if (run_.valid()) run_.wait();
            daemon_.reset();
        }
        std::filesystem::remove_all(dir_);
    }

    Options BaseOptions() {
        Options o;
        o.Logger = logging::Logger(sink_, logging::Level::Debug);
        o.SignalQueue = signals_;
        host_->ExitFn = [this](int status) { events_.Add("exit:" + std::to_string(status)); };
        o.Host = host_;
        o.MountSteps = steps_;
        return o;
    }

    // Builds the daemon with the recording server at sock_.
    void Make(Options o, util::Duration shutdown_timeout = 10s) {
        server_ = std::make_shared<RecordingServer>(sock_, events_);
        daemon_ = std::make_unique<Daemon>(sock_, dir_ + "/mnt", shutdown_timeout, server_, mounter_, std::move(o));
        daemon_->RegisterHandlers();
    }
    // The same over a mount control shared with something else that mounts.
    void Make(Options o, std::shared_ptr<MountControl> mounts) {
        server_ = std::make_shared<RecordingServer>(sock_, events_);
        daemon_ = std::make_unique<Daemon>(sock_, 10s, server_, std::move(mounts), std::move(o));
        daemon_->RegisterHandlers();
    }

    void StartRun(util::Context ctx = util::Context::Background()) {
        run_ = std::async(std::launch::async, [this, ctx] { return daemon_->Run(ctx); });
    }

    // Waits until the daemon has started everything and answers daemon.status.
    bool WaitServing() {
        for (int i = 0; i < 500; ++i) {
            if (Logged("msg=\"daemon started\"") && Exec(ipc::kCmdDaemonStatus)) return true;
            if (run_.valid() && run_.wait_for(0s) == std::future_status::ready) return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    Result<ipc::Message> Exec(std::string_view cmd, std::string_view payload = "") {
        return ipc::Client(sock_, 5s).Execute(util::Context::Background(), cmd, payload);
    }

    Status WaitRun(std::chrono::seconds limit = 10s) {
        if (run_.wait_for(limit) != std::future_status::ready) return Fail("Run did not return");
        return run_.get();
    }

    std::string Logs() { return sink_->Contents(); }
    bool Logged(std::string_view text) { return Logs().find(text) != std::string::npos; }

    std::string dir_, sock_;
    EventLog events_;
    Gate gate_;  // outlives the daemon, whose abandoned stop may still wait on it
    std::shared_ptr<logging::StringSink> sink_;
    std::shared_ptr<SignalQueue> signals_ = std::make_shared<SignalQueue>(1);
    std::shared_ptr<FakeMounter> mounter_;
    std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
    std::shared_ptr<ScriptedMountSteps> steps_ = std::make_shared<ScriptedMountSteps>();
    std::shared_ptr<RecordingServer> server_;
    std::unique_ptr<Daemon> daemon_;
    std::future<Status> run_;
};

}  // namespace ruvo::daemon::testing
