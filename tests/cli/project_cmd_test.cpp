// The project commands in-process, where a test needs to play the daemon:
// a real IPC server on a temporary socket answers `project.refresh`.
#include "cli/project_cmd.hpp"

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/server.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::cli {
namespace {

using namespace std::chrono_literals;
using ruvo::testing::TempDir;

// The repository is joined under the base and the path cleaned. Repeated slashes collapse, and
// "/m/./x/.." reduces to "/m". An empty base yields a relative path.
TEST(ComputeMountPath, TrimsOneSlashAndCleans) {
    struct Case {
        const char* Base;
        const char* Want;
    };
    const Case cases[] = {
        {"/home/u/.ruvo/.mnt/", "/home/u/.ruvo/.mnt/octo/widgets"},
        {"/home/u/.ruvo/.mnt", "/home/u/.ruvo/.mnt/octo/widgets"},
        {"/m//", "/m/octo/widgets"},
        {"/m/./x/..", "/m/octo/widgets"},
        {"/", "/octo/widgets"},
        {"", "octo/widgets"},
        {"rel/", "rel/octo/widgets"},
    };
    for (const auto& c : cases) EXPECT_EQ(computeMountPath(c.Base, "octo/widgets"), c.Want) << c.Base;
}

// The nearest registered tree above a directory, worktrees included; the
// mount's project directories too; never a mere prefix of a name.
TEST(FindProjectOfDir, WalksUpToTheNearestRegisteredTree) {
    config::Projects projects;
    // w has a main link and a worktree link. inner's link lies inside w's tree, so the lookup must
    // choose the nearest registered tree, not the first one.
    config::Project w{"octo/w", "/m/w", "/src/w/.ruvo", {"default"}};
    w.ExtraSymlinks = {"/src/w-wt/.ruvo"};
    ASSERT_TRUE(projects.AddProject("w", w));
    ASSERT_TRUE(projects.AddProject("inner", config::Project{"octo/inner", "/m/inner", "/src/w/vendor/inner/.ruvo"}));
    struct Case {
        const char* Dir;
        const char* Project;  // empty: not registered
        const char* Link;
    };
    // Link is the matched tree's symlink, and it is empty when the match comes through the mount
    // directory. "/m/wx" and "/src/w2" show that a shared name prefix is no match. A trailing
    // slash makes no difference.
    const Case cases[] = {
        {"/src/w", "w", "/src/w/.ruvo"},
        {"/src/w/docs/api", "w", "/src/w/.ruvo"},
        {"/src/w/docs/api/", "w", "/src/w/.ruvo"},
        {"/src/w-wt/docs", "w", "/src/w-wt/.ruvo"},
        {"/src/w/vendor/inner/lib", "inner", "/src/w/vendor/inner/.ruvo"},
        {"/m/w/github/issues", "w", ""},
        {"/m/w", "w", ""},
        {"/m/wx", "", ""},
        {"/src/w2", "", ""},
        {"/src", "", ""},
        {"/", "", ""},
    };
    for (const auto& c : cases) {
        auto found = findProjectOfDir(projects, c.Dir);
        if (std::string(c.Project).empty()) {
            ASSERT_FALSE(found) << c.Dir;
            EXPECT_EQ(found.error().message(), "this directory is not registered as a project") << c.Dir;
            continue;
        }
        ASSERT_TRUE(found) << c.Dir;
        EXPECT_EQ(found->Name, c.Project) << c.Dir;
        EXPECT_EQ(found->Link, c.Link) << c.Dir;
    }
}

// Runs a real IPC server on a socket in a temporary directory. Its refresh handler records each
// payload and then calls answer_, which a test may replace before running commands.
class RefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = dir_ / "run/ruvo.sock";
        projects_ = dir_ / "projects.yaml";
        // widgets' symlink is "<tmp>/widgets/.ruvo", and WorkDir points at "<tmp>/widgets", so a
        // bare `refresh` resolves to widgets.
        ASSERT_TRUE(util::WriteFile(projects_,
                                    "projects:\n    widgets:\n        repository: octo/widgets\n"
                                    "        realPath: /m/widgets\n        symlink: " +
                                        dir_.path() + "/widgets/.ruvo\n",
                                    0644));
        server_ = ipc::NewServer(socket_);
        server_->RegisterHandler(
            std::string(ipc::kCmdProjectRefresh),
            std::make_shared<ipc::HandlerFunc>([this](const util::Context& ctx, const ipc::Message& m) {
                // The handler runs on the server's thread while tests read payloads_, hence the
                // lock.
                std::lock_guard lock(mu_);
                payloads_.push_back(m.Payload);
                return answer_(ctx, m);
            }));
        // Start blocks until Stop is called, so it runs asynchronously. The future keeps its
        // Status for TearDown to wait on.
        started_ = std::async(std::launch::async, [this] { return server_->Start(util::Context::Background()); });
        // Waits at most 500 × 2 ms = 1 s for the socket file to appear before the test proceeds.
        for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(2ms);
    }
    void TearDown() override {
        EXPECT_TRUE(server_->Stop());
        started_.wait();
    }

    struct Run {
        bool OK;
        std::string Out, Err;
    };
    // Builds a fresh "ruvo" root with the project and refresh commands, both pointed at the test
    // socket. `executor` is passed through unchanged, and the default nullptr leaves the client to
    // the command.
    Run Execute(const std::vector<std::string>& args, std::shared_ptr<ipc::IPCExecutor> executor = nullptr) {
        Command root("ruvo");
        auto popts = std::make_shared<ProjectCmdOptions>();
        popts->SocketPath = socket_;
        popts->IPCExecutor = executor;
        root.AddCommand(newProjectCmd(popts));
        auto ropts = std::make_shared<RefreshCmdOptions>();
        ropts->SocketPath = socket_;
        ropts->ProjectsPath = projects_;
        ropts->WorkDir = dir_ / "widgets";
        root.AddCommand(newRefreshCmd(ropts));
        std::ostringstream out, err;
        root.SetOut(&out);
        root.SetErr(&err);
        const bool ok = root.Execute(args).has_value();
        return {ok, out.str(), err.str()};
    }

    TempDir dir_;
    std::string socket_, projects_;
    std::shared_ptr<ipc::Server> server_;
    std::future<Status> started_;
    std::mutex mu_;
    std::vector<std::string> payloads_;  // guarded by mu_
    // By default every refresh succeeds with a success payload.
    std::function<Result<ipc::Message>(const util::Context&, const ipc::Message&)> answer_ =
        [](const util::Context&, const ipc::Message& m) -> Result<ipc::Message> {
        return ipc::NewResponse(m.Command, m.ID, ipc::SuccessPayload{true}.ToJSON());
    };
};

// Bare `refresh` takes the project from WorkDir. `project refresh other` sends the given name even
// though projects.yaml does not list it. The payloads arrive in call order.
TEST_F(RefreshTest, SuccessNamesTheProject) {
    auto r = Execute({"refresh"});
    EXPECT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(r.Out, "Project \"widgets\" refreshed successfully.\n");
    r = Execute({"project", "refresh", "other"});
    EXPECT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(r.Out, "Project \"other\" refreshed successfully.\n");
    std::lock_guard lock(mu_);
    EXPECT_EQ(payloads_, (std::vector<std::string>{"{\"name\":\"widgets\"}", "{\"name\":\"other\"}"}));
}

// A handler failure reaches the client as INTERNAL_ERROR with the wrapped message, in the same way
// for both command forms.
TEST_F(RefreshTest, DaemonErrorsAreReported) {
    answer_ = [](const util::Context&, const ipc::Message&) -> Result<ipc::Message> {
        return Fail(Wrap("refresh project", Error("project \"nosuch\" not found")));
    };
    auto r = Execute({"project", "refresh", "nosuch"});
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err,
              "Error: failed to refresh project: INTERNAL_ERROR: refresh project: project \"nosuch\" not found\n");
    r = Execute({"refresh"});
    EXPECT_EQ(r.Err,
              "Error: failed to refresh project: INTERNAL_ERROR: refresh project: project \"nosuch\" not found\n");
}

// The client's limit covers reaching the daemon, not the poll: an answer
// that comes later than the limit is waited for.
TEST_F(RefreshTest, ARefreshLongerThanTheClientsLimitIsWaitedFor) {
    // The client is given a 1 s limit while the answer takes 1.5 s, and the command must still
    // succeed.
    answer_ = [](const util::Context&, const ipc::Message& m) -> Result<ipc::Message> {
        std::this_thread::sleep_for(1500ms);
        return ipc::NewResponse(m.Command, m.ID, ipc::SuccessPayload{true}.ToJSON());
    };
    auto r = Execute({"project", "refresh", "widgets"}, std::make_shared<ipc::Client>(socket_, 1s));
    EXPECT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(r.Out, "Project \"widgets\" refreshed successfully.\n");
}

// A failed poll is the refresh's failure, in one plain line; a success from a
// daemon that reports counts says how many issues changed.
TEST_F(RefreshTest, PollOutcomesAreReported) {
    // A refresh-failed code is reported with the project name and message but without the code,
    // unlike INTERNAL_ERROR. From the payload {"other",7,3,1}, the output shows "3 (1 new)".
    answer_ = [](const util::Context&, const ipc::Message& m) -> Result<ipc::Message> {
        if (m.Payload == R"({"name":"widgets"})") {
            return ipc::NewErrorResponse(m.ID, ipc::kCodeRefreshFailed,
                                         "repository octo/widgets not found on GitHub (404)");
        }
        ipc::RefreshPayload p;
        p.Projects = std::vector<ipc::RefreshedProject>{{"other", 7, 3, 1}};
        return ipc::NewResponse(m.Command, m.ID, p.ToJSON());
    };
    for (const auto& args :
         {std::vector<std::string>{"refresh"}, std::vector<std::string>{"project", "refresh", "widgets"}}) {
        auto r = Execute(args);
        EXPECT_FALSE(r.OK);
        EXPECT_EQ(r.Out, "");
        EXPECT_EQ(r.Err,
                  "Error: failed to refresh project \"widgets\": repository octo/widgets not found on GitHub (404)\n");
    }
    auto r = Execute({"project", "refresh", "other"});
    EXPECT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(r.Out, "Project \"other\" refreshed successfully.\n  Issues changed: 3 (1 new)\n");
}

TEST_F(RefreshTest, NoDaemonAtTheSocket) {
    // The server is stopped before the command runs, so the connection fails and is reported as
    // the daemon not running.
    ASSERT_TRUE(server_->Stop());
    started_.wait();
    auto r = Execute({"project", "refresh", "widgets"});
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Err, "Error: daemon is not running: connect to daemon: daemon is not running\n");
}

}  // namespace
}  // namespace ruvo::cli
