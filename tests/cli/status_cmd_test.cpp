// `ruvo status` and the daemon status summary against a daemon double: one row
// per registered project in every format, relative times in the table, exit
// status 1 (silent) when a project fails, and what an older daemon gives.
#include "cli/status_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/daemon_cmd.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::cli {
namespace {

using ::testing::HasSubstr;

// Every clock the command sees comes from this fixed instant, and so do all the payload times, so
// rendered times are exact; for example, a LastPollAt of kNow minus 125 s shows as "2 min ago".
const util::Time kNow = *util::ParseRFC3339("2026-05-01T12:00:00Z");

// Answers daemon.status with a fixed payload, or as a stopped daemon.
class FakeDaemon : public ipc::IPCExecutor {
public:
    Result<ipc::Message> Execute(const util::Context&, std::string_view command, std::string_view) override {
        // With no payload set, the double acts as a stopped daemon and fails with the wrapped
        // ErrDaemonNotRunning error, whatever command is sent.
        if (!Payload) return Fail(Wrap("connect to daemon", ipc::ErrDaemonNotRunning));
        return ipc::NewResponse(command, "1", *Payload);
    }
    // Tests overwrite this between runs to change what the daemon reports; resetting it switches
    // the daemon off.
    std::optional<std::string> Payload;
};

// Only the name and the state are set, and every other field keeps its default, which the table
// shows as "-" or "never", as in the "gone" row.
ipc::ProjectSyncStatus Project(std::string name, std::string state) {
    ipc::ProjectSyncStatus p;
    p.Project = std::move(name);
    p.State = std::move(state);
    return p;
}

class StatusCmdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Four projects are configured but the payload reports only three, so "quiet" tests a
        // configured project the daemon never mentions: it still gets a row, as "not polled".
        ASSERT_TRUE(util::WriteFile(dir_.path() + "/projects.yaml",
                                    "projects:\n"
                                    "    api:\n        repository: acme/api\n"
                                    "    gone:\n        repository: acme/gone\n"
                                    "    quiet:\n        repository: acme/quiet\n"
                                    "    web:\n        repository: acme/web\n",
                                    0644));
        opts_->ProjectsPath = dir_.path() + "/projects.yaml";
        opts_->IPCExecutor = daemon_;
        opts_->Now = [] { return kNow; };

        ipc::DaemonStatusPayload st;
        st.Running = true;
        // ProjectCount says 4 while only three project entries are sent.
        st.ProjectCount = 4;
        auto api = Project("api", "idle");
        api.Open = 12;
        api.Closed = 30;
        // 125 s in the past gives "2 min ago" in the table and 11:57:55Z in the CSV.
        api.LastPollAt = kNow.Add(-std::chrono::seconds(125));
        api.LastSuccessAt = api.LastPollAt;
        // Three minutes ahead gives "in 3 min".
        api.NextPollAt = kNow.Add(std::chrono::minutes(3));
        api.RateRemaining = 4990;
        auto gone = Project("gone", "failing");
        gone.LastPollAt = kNow.Add(-std::chrono::seconds(20));
        // LastError becomes the DETAIL column and makes the state "failing", which in turn makes
        // the whole command fail.
        gone.LastError = "repository acme/gone not found on GitHub (404)";
        gone.ErrorKind = "not_found";
        auto web = Project("web", "first_sync");
        // A first sync with Stored and Listed set gives the detail "92 of 300 issues stored".
        web.FirstSync = true;
        web.Stored = 92;
        web.Listed = 300;
        // 50 h is past the 48 h threshold, so the table shows "2 d ago", while the CSV gives
        // 2026-04-29T10:00:00Z.
        web.LastSuccessAt = kNow.Add(-std::chrono::hours(50));
        st.Projects = std::vector<ipc::ProjectSyncStatus>{api, gone, web};
        daemon_->Payload = st.ToJSON();
    }

    struct Outcome {
        bool OK;
        std::string Out;
        std::string Err;
        bool Silent;
    };
    Outcome Run(const std::vector<std::string>& args) {
        // A new command is built for each run so that flags from an earlier Execute cannot carry
        // over; SilenceErrors is read after Execute, so the outcome records what the command
        // itself decided.
        auto cmd = newStatusCmd(opts_);
        std::ostringstream out, err;
        cmd->SetOut(&out);
        cmd->SetErr(&err);
        auto s = cmd->Execute(args);
        return {s.has_value(), out.str(), s ? "" : s.error().message(), cmd->SilenceErrors};
    }

    testing::TempDir dir_;
    std::shared_ptr<FakeDaemon> daemon_ = std::make_shared<FakeDaemon>();
    std::shared_ptr<StatusCmdOptions> opts_ = std::make_shared<StatusCmdOptions>();
};

TEST_F(StatusCmdTest, OneRowPerProjectInEveryFormat) {
    auto table = Run({});
    // One failing project sets a non-zero exit status but prints no error text, because
    // SilenceErrors is set.
    EXPECT_FALSE(table.OK) << "a failing project";
    EXPECT_TRUE(table.Silent);
    // Rows follow the configured projects in alphabetical order, with columns padded to the widest
    // value; empty cells keep their padding, and so do empty DETAIL cells.
    EXPECT_EQ(table.Out,
              "NAME   REPOSITORY  STATE       OPEN  CLOSED  LAST_POLL  LAST_SUCCESS  NEXT_POLL  RATE_REMAINING  "
              "DETAIL\n"
              "api    acme/api    idle        12    30      2 min ago  2 min ago     in 3 min   4990            \n"
              "gone   acme/gone   failing     -     -       20 s ago   never         -          -               "
              "repository acme/gone not found on GitHub (404)\n"
              "quiet  acme/quiet  not polled  -     -       never      never         -          -               \n"
              "web    acme/web    first sync  -     -       never      2 d ago       -          -               "
              "92 of 300 issues stored\n");

    // The machine formats give absolute UTC RFC 3339 times instead of relative ones, an empty cell
    // instead of "-" or "never", and raw state names such as not_polled and first_sync.
    auto csv = Run({"--csv-with-header"});
    EXPECT_EQ(csv.Out,
              "name,repository,state,open,closed,last_poll,last_success,next_poll,rate_remaining,detail\n"
              "api,acme/api,idle,12,30,2026-05-01T11:57:55Z,2026-05-01T11:57:55Z,2026-05-01T12:03:00Z,4990,\n"
              "gone,acme/gone,failing,,,2026-05-01T11:59:40Z,,,,repository acme/gone not found on GitHub (404)\n"
              "quiet,acme/quiet,not_polled,,,,,,,\n"
              "web,acme/web,first_sync,,,,2026-04-29T10:00:00Z,,,92 of 300 issues stored\n");
    auto tsv = Run({"--tsv"});
    EXPECT_THAT(tsv.Out, HasSubstr("gone\tacme/gone\tfailing\t"));
    auto json = Run({"--json"});
    // In JSON, missing counts are empty strings, and keys come out in sorted order, so "closed"
    // comes before "detail".
    EXPECT_THAT(json.Out, HasSubstr(R"x({"closed":"","detail":"repository acme/gone not found on GitHub (404)",)x"));

    // Nothing failing: exit status 0.
    ipc::DaemonStatusPayload st;
    st.Running = true;
    // With only an idle project reported, the other three configured projects show as not polled,
    // and that does not count as failing.
    st.Projects = std::vector<ipc::ProjectSyncStatus>{Project("api", "idle")};
    daemon_->Payload = st.ToJSON();
    auto fine = Run({});
    EXPECT_TRUE(fine.OK) << fine.Err;
}

// A first sync waiting for the quota's reset at the reserve says until when,
// in the table and in the machine formats; a reset that has passed (the
// daemon has not polled since) is not shown.
TEST_F(StatusCmdTest, FirstSyncPausedAtTheReserve) {
    const util::Time reset = kNow.Add(std::chrono::minutes(20));
    // The table prints the reset time as a local HH:MM, so the expected text takes characters 11
    // to 15 (the hour and minute) of the local RFC 3339 form.
    const std::string hhmm = util::FormatRFC3339(reset.Local()).substr(11, 5);
    const std::string line = "paused until " + hhmm + " (rate limit reserve of 1000 requests reached)";
    // The paused detail must appear both while the daemon reports "polling" and while it reports
    // "first_sync".
    for (const bool polling : {false, true}) {
        auto web = Project("web", polling ? "polling" : "first_sync");
        web.FirstSync = true;
        web.Stored = 92;
        web.Listed = 300;
        web.RateRemaining = 1000;
        web.PausedUntil = reset;
        web.RateLimitReserve = 1000;
        ipc::DaemonStatusPayload st;
        st.Running = true;
        st.Projects = std::vector<ipc::ProjectSyncStatus>{web};
        daemon_->Payload = st.ToJSON();
        auto table = Run({});
        EXPECT_TRUE(table.OK) << "waiting is not failing";
        // "1000" followed by its padding is the RATE_REMAINING cell; the pause notice takes the
        // DETAIL cell in place of the stored count.
        EXPECT_THAT(table.Out, HasSubstr("1000            " + line + "\n")) << table.Out;
        EXPECT_THAT(Run({"--csv"}).Out, HasSubstr(",1000," + line + "\n"));
    }

    auto web = Project("web", "first_sync");
    web.FirstSync = true;
    web.Stored = 92;
    web.Listed = 300;
    // A reset one minute in the past is ignored, and the detail falls back to the stored count.
    web.PausedUntil = kNow.Add(-std::chrono::minutes(1));
    web.RateLimitReserve = 1000;
    ipc::DaemonStatusPayload st;
    st.Running = true;
    st.Projects = std::vector<ipc::ProjectSyncStatus>{web};
    daemon_->Payload = st.ToJSON();
    EXPECT_THAT(Run({"--csv"}).Out, HasSubstr(",92 of 300 issues stored\n"));
}

TEST_F(StatusCmdTest, StoppedOrOlderDaemonsAndPollingThatCouldNotStart) {
    ipc::DaemonStatusPayload st;
    st.Running = true;
    // A daemon that runs but could not start polling, and reports no projects, marks every
    // configured project as failing, with the polling error as its detail.
    st.PollingError = "polling disabled for all projects: project \"api\": bad token";
    st.Projects = std::vector<ipc::ProjectSyncStatus>{};
    daemon_->Payload = st.ToJSON();
    auto off = Run({"--csv"});
    EXPECT_FALSE(off.OK);
    // CSV quotes the detail because it contains quotes, and each inner quote is doubled.
    EXPECT_THAT(off.Out, HasSubstr("api,acme/api,failing,,,,,,,\"polling disabled for all projects: project "
                                   "\"\"api\"\": bad token\"\n"));

    // Leaving Projects unset, as distinct from an empty list, is how an older daemon looks; that
    // error is printed, not silenced.
    st.Projects.reset();  // an older daemon
    daemon_->Payload = st.ToJSON();
    auto old = Run({});
    EXPECT_FALSE(old.OK);
    EXPECT_FALSE(old.Silent);
    EXPECT_EQ(old.Err,
              "the running daemon does not report the state of its projects; restart it with 'ruvo daemon restart'");

    // With no payload, the connect error is reported with a "daemon is not running" prefix.
    daemon_->Payload.reset();
    auto stopped = Run({});
    EXPECT_EQ(stopped.Err, "daemon is not running: connect to daemon: daemon is not running");
}

TEST(StatusFormatTest, RelativeTimesAndDaemonSummary) {
    // Boundaries: under 60 s counts seconds, 60 s becomes 1 min, 3599 s rounds down to 59 min,
    // 3600 s becomes 1 h, hours go up to 47 h, and 48 h becomes 2 d; future times read "in …".
    const std::pair<int64_t, const char*> cases[] = {
        {0, "now"},
        {-12, "12 s ago"},
        {-59, "59 s ago"},
        {-60, "1 min ago"},
        {-3599, "59 min ago"},
        {-3600, "1 h ago"},
        {-47 * 3600, "47 h ago"},
        {-48 * 3600, "2 d ago"},
        {240, "in 4 min"},
        {5, "in 5 s"},
    };
    for (const auto& [delta, want] : cases) {
        EXPECT_EQ(FormatRelative(kNow.Add(std::chrono::seconds(delta)), kNow), want) << delta;
    }
    // A default-constructed time means the event never happened.
    EXPECT_EQ(FormatRelative(util::Time(), kNow), "never");

    // Positional initialisation; the expected text shows 60 as the uptime and 3 as the project
    // count.
    ipc::DaemonStatusPayload st{true, false, 60, 3, 0, 0, 0, 0};
    const std::string legacy =
        "Status: running\nUptime: 1m0s (60 seconds)\nProjects: 3\nSubscribers: 0\nCache: 0 loaded projects, 0 B\n";
    EXPECT_EQ(FormatDaemonStatus(st), legacy) << "an older daemon: the five lines";
    st.Projects =
        std::vector<ipc::ProjectSyncStatus>{Project("a", "idle"), Project("b", "failing"), Project("c", "polling")};
    // Once a project list is present, a sixth line counts the failing projects among them.
    EXPECT_EQ(FormatDaemonStatus(st), legacy + "Projects: 3 (1 failing)\n");
}

}  // namespace
}  // namespace ruvo::cli
