/*
 * Tests two things in the daemon command: the text made from a status payload, and how `daemon
 * stop` turns the daemon's IPC answer into output and an error. FakeExecutor stands in for the IPC
 * client. It records each command name and returns one fixed result, so every case can check that
 * exactly one "daemon.stop" request was sent.
 */
#include "cli/daemon_cmd.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "ipc/message.hpp"

namespace ruvo::cli {
namespace {

TEST(DaemonCmdTest, FormatDaemonStatus) {
    struct Case {
        const char* Name;
        ipc::DaemonStatusPayload Status;
        std::string Want;
    };
    const Case cases[] = {
        {"running with a limit",
         {true, false, 3723, 5, 0, 2, 1572864, 2LL << 30},
         "Status: running\nUptime: 1h2m3s (3723 seconds)\nProjects: 5\nSubscribers: 0\n"
         "Cache: 2 loaded projects, 1.5 MB / 2.0 GB limit\n"},
        {"no limit",
         {true, false, 60, 1, 0, 0, 0, 0},
         "Status: running\nUptime: 1m0s (60 seconds)\nProjects: 1\nSubscribers: 0\nCache: 0 loaded projects, 0 B\n"},
        {"paused wins over running",
         {false, true, 0, 0, 3, 1, 1023, 1024},
         "Status: paused\nUptime: 0s (0 seconds)\nProjects: 0\nSubscribers: 3\n"
         "Cache: 1 loaded projects, 1023 B / 1.0 KB limit\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDaemonStatus(c.Status), c.Want) << c.Name;
}

// Answers every request with the result it was given.
class FakeExecutor : public ipc::IPCExecutor {
public:
    // The same result is returned for every call, copied from result_.
    explicit FakeExecutor(Result<ipc::Message> result) : result_(std::move(result)) {}
    Result<ipc::Message> Execute(const util::Context&, std::string_view command, std::string_view) override {
        Commands.emplace_back(command);
        return result_;
    }
    std::vector<std::string> Commands;

private:
    Result<ipc::Message> result_;
};

// `daemon stop` passes on what the daemon reports about its stop: a busy
// mount that was detached (the daemon did stop), or a mount it could not
// release.
TEST(DaemonCmdTest, StopReportsTheDaemonsAnswer) {
    struct Case {
        const char* Name;
        Result<ipc::Message> Answer;
        std::string Out, Error;
    };
    const std::string unmount = "failed to unmount FUSE at /m: detaching it failed too: exit status 1";
    const Case cases[] = {
        {"stopped", ipc::NewResponse(ipc::kCmdDaemonStop, "1", R"({"success":true})"), "Daemon stopped.\n", ""},
        {"mount busy and detached",
         Fail(ipc::MakeResponseError(ipc::kCodeMountDetached, "the mount at /m was busy and has been detached")),
         "Daemon stopped.\n", "the mount at /m was busy and has been detached"},
        {"mount not released", Fail(ipc::MakeResponseError(ipc::kCodeInternalError, unmount)), "",
         "failed to stop daemon: INTERNAL_ERROR: " + unmount},
        {"no daemon", Fail(Wrap("connect to daemon", ipc::ErrDaemonNotRunning)), "",
         "daemon is not running: connect to daemon: daemon is not running"},
    };
    for (const auto& c : cases) {
        auto exec = std::make_shared<FakeExecutor>(c.Answer);
        auto opts = std::make_shared<DaemonCmdOptions>();
        opts->IPCExecutor = exec;
        auto cmd = newDaemonCmd(opts);
        std::ostringstream out, err;
        cmd->SetOut(&out);
        cmd->SetErr(&err);
        auto s = cmd->Execute({"stop"});
        EXPECT_EQ(exec->Commands, std::vector<std::string>{"daemon.stop"}) << c.Name;
        EXPECT_EQ(out.str(), c.Out) << c.Name;
        // An empty Error string stands for success.
        EXPECT_EQ(s ? "" : s.error().message(), c.Error) << c.Name;
    }
}

}  // namespace
}  // namespace ruvo::cli
