/*
 * Tests that the daemon's IPC command handlers turn each request into calls on its collaborators
 * and turn their answers into responses. Each test takes BaseOptions from DaemonFixture, plugs in
 * the fakes it needs (project manager, poller, reloader, doctor, status source), starts the daemon
 * and waits until the server answers, then sends commands with Exec or Call. Results are checked
 * in two places: the reply text and the fixture's shared events_ log, which every fake writes
 * into. The fixture's mounter_, host_ and steps_ fakes are configured before Start so the daemon
 * sees them from its first step.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_fixture.hpp"

namespace ruvo::daemon::testing {
namespace {

// Each call is logged with all of its arguments joined by colons, so a test can check the exact
// values the handler passed on. Only the names "taken" and "ghost" fail.
class FakeProjects : public ProjectManager {
public:
    explicit FakeProjects(EventLog& log) : log_(log) {}
    Status RegisterProject(const util::Context&, std::string_view name, std::string_view path, std::string_view profile,
                           std::string_view owner, std::string_view repo) override {
        log_.Add(fmt::format("register:{}:{}:{}:{}:{}", name, path, profile, owner, repo));
        if (name == "taken") return Fail("project \"taken\" already exists");
        return Ok();
    }
    Status UnregisterProject(const util::Context&, std::string_view name) override {
        log_.Add(fmt::format("unregister:{}", name));
        if (name == "ghost") return Fail("project \"ghost\" not found");
        return Ok();
    }

private:
    EventLog& log_;
};

class FakeReloader : public ConfigReloader {
public:
    Status ReloadConfig(const util::Context&) override {
        if (Failing) return Fail("bad yaml");
        return Ok();
    }
    // Atomic so a test can flip it while daemon threads call ReloadConfig.
    std::atomic<bool> Failing{false};
};

class FakeDoctor : public DoctorChecker {
public:
    std::vector<ipc::DoctorCheck> RunChecks(const util::Context&) override {
        // Copied under Mu so a concurrent Set never tears the list. The default empty list
        // serialises as "checks":[].
        std::lock_guard lock(Mu);
        return Checks;
    }
    void Set(std::vector<ipc::DoctorCheck> c) {
        std::lock_guard lock(Mu);
        Checks = std::move(c);
    }
    std::mutex Mu;
    std::vector<ipc::DoctorCheck> Checks;
};

class HandlersTest : public DaemonFixture {
protected:
    void Start(Options o) {
        Make(std::move(o));
        StartRun();
        // A failed ASSERT inside this helper returns only from the helper, so the test goes on; a
        // later call then fails instead.
        ASSERT_TRUE(WaitServing());
    }
    // The error text of an INTERNAL_ERROR response, or "ok: <payload>".
    std::string Call(std::string_view cmd, std::string_view payload = "") {
        auto r = Exec(cmd, payload);
        if (r) return "ok: " + r->Payload;
        auto re = ipc::AsResponseError(r.error());
        // An error that is not a response error comes back with a "transport: " prefix, so it
        // never matches an expected handler message. A wrong code is reported by EXPECT_EQ, but
        // the message is still returned.
        if (!re) return "transport: " + r.error().message();
        EXPECT_EQ(re->Code, "INTERNAL_ERROR");
        return re->Message;
    }
};

TEST_F(HandlersTest, UnconfiguredCollaborators) {
    // Collaborators that are not set are answered with INTERNAL_ERROR text, and the daemon keeps
    // serving the commands that follow.
    Start(BaseOptions());
    EXPECT_EQ(Call("project.register", R"({"name":"a"})"), "project manager is not configured");
    EXPECT_EQ(Call("project.unregister", R"({"name":"a"})"), "project manager is not configured");
    EXPECT_EQ(Call("project.refresh"), "poller is not configured");
    EXPECT_EQ(Call("config.reload"), "config reloader is not configured");
    EXPECT_EQ(Call("doctor"), "doctor checker is not configured");
    // Pause and resume only change the flag reported by the status.
    EXPECT_EQ(Call("daemon.pause", R"({"ignored":true})"), R"(ok: {"success":true})");
    auto st = ipc::DaemonStatusPayload::FromJSON(Exec("daemon.status")->Payload);
    EXPECT_TRUE(st->Running);
    EXPECT_TRUE(st->Paused);
    EXPECT_EQ(Call("daemon.resume"), R"(ok: {"success":true})");
    EXPECT_FALSE(ipc::DaemonStatusPayload::FromJSON(Exec("daemon.status")->Payload)->Paused);
}

TEST_F(HandlersTest, ProjectCommands) {
    Options o = BaseOptions();
    o.ProjectManager = std::make_shared<FakeProjects>(events_);
    o.Poller = std::make_shared<FakePoller>(events_, "poller");
    Start(o);
    // An empty Want means the error text is checked only for its "unmarshal payload: " prefix,
    // because the exact decoder text can vary.
    struct Case {
        std::string Command, Payload, Want;
    };
    const Case cases[] = {
        {"project.register", "", "unmarshal payload: unexpected end of JSON input"},
        {"project.register", R"({"name":""})", "project name is required"},
        {"project.register", R"({"name":5})", ""},  // decoding error, checked by prefix
        {"project.register", R"({"name":"taken","path":"/p"})", "register project: project \"taken\" already exists"},
        {"project.register", R"({"name":"web","path":"/src/web","profile":"work","owner":"o","repo":"r"})",
         R"(ok: {"success":true})"},
        {"project.unregister", "", "unmarshal payload: unexpected end of JSON input"},
        {"project.unregister", "{}", "project name is required"},
        {"project.unregister", R"({"name":"ghost"})", "unregister project: project \"ghost\" not found"},
        {"project.unregister", R"({"name":"web"})", R"(ok: {"success":true})"},
        {"project.refresh", "", R"(ok: {"success":true})"},
        {"project.refresh", R"({"name":"web"})", R"(ok: {"success":true})"},
        {"project.refresh", R"({"name":"unknown"})", "refresh project: project \"unknown\" not found"},
        {"project.refresh", R"([1])", ""},
    };
    for (const auto& c : cases) {
        const std::string got = Call(c.Command, c.Payload);
        if (c.Want.empty()) {
            EXPECT_TRUE(got.starts_with("unmarshal payload: ")) << c.Command << " " << c.Payload << ": " << got;
        } else {
            EXPECT_EQ(got, c.Want) << c.Command << " " << c.Payload;
        }
    }
    // Exactly one of each: payloads that fail to decode or lack a name never reach the fakes.
    // "taken" and "ghost" are logged under their own names. The refresh with no payload reaches
    // the poller with an empty project, giving "poller.run:".
    EXPECT_EQ(events_.Count("register:web:/src/web:work:o:r"), 1);
    EXPECT_EQ(events_.Count("unregister:web"), 1);
    EXPECT_EQ(events_.Count("poller.run:"), 1);
    EXPECT_EQ(events_.Count("poller.run:web"), 1);
}

// A poller that says how each project's poll ended.
class OutcomePoller : public FakePoller {
public:
    explicit OutcomePoller(EventLog& log) : FakePoller(log, "outcomes") {}
    Result<std::vector<RefreshOutcome>> Refresh(const util::Context&, std::string_view project) override {
        std::vector<RefreshOutcome> all = {{"api", 4, 0, 0, ""},
                                           {"web", 5, 2, 1, ""},
                                           {"gone", 0, 0, 0, "repository acme/gone not found on GitHub (404)"},
                                           {"locked", 0, 0, 0, "GitHub refused the credentials for acme/locked (401)"}};
        if (project.empty()) return all;
        for (const auto& o : all) {
            if (o.Project == project) return std::vector<RefreshOutcome>{o};
        }
        return Fail("unknown project: " + std::string(project));
    }
};

// A refresh answers what the polls did: the counts on success, and a failed
// poll as a REFRESH_FAILED answer in the user's words (which projects, for a
// refresh of all). The status carries the sync state when the daemon has it.
TEST_F(HandlersTest, RefreshReportsPollOutcomesAndStatusCarriesSyncState) {
    Options o = BaseOptions();
    o.Poller = std::make_shared<OutcomePoller>(events_);
    ipc::ProjectSyncStatus web;
    web.Project = "web";
    web.State = "failing";
    web.LastError = "GitHub unreachable: GET x: Couldn't connect to server";
    auto status = std::make_shared<FixedStatus>();
    status->Syncs = std::vector<ipc::ProjectSyncStatus>{web};
    o.StatusSource = status;
    Start(o);

    // The outcome {"web", 5, 2, 1, ""} comes back as fetched 5, updated 2, new 1; an empty error
    // means success.
    EXPECT_EQ(Call("project.refresh", R"({"name":"web"})"),
              R"(ok: {"success":true,"projects":[{"name":"web","fetched":5,"updated":2,"new":1}]})");
    struct Case {
        std::string Payload, Want;
    };
    // A single failing project answers with its own error text alone. A refresh of all counts the
    // failures over all outcomes (2 of 4) and lists each failing project, quoted, with its error,
    // in poll order and separated by "; ".
    const Case failures[] = {
        {R"({"name":"gone"})", "repository acme/gone not found on GitHub (404)"},
        {"",
         "2 of 4 projects failed; \"gone\": repository acme/gone not found on GitHub (404); \"locked\": "
         "GitHub refused the credentials for acme/locked (401)"},
    };
    for (const auto& c : failures) {
        auto r = Exec("project.refresh", c.Payload);
        ASSERT_FALSE(r.has_value()) << c.Payload;
        auto re = ipc::AsResponseError(r.error());
        ASSERT_TRUE(re.has_value()) << r.error().message();
        EXPECT_EQ(re->Code, ipc::kCodeRefreshFailed);
        EXPECT_EQ(re->Message, c.Want);
    }
    EXPECT_EQ(Call("project.refresh", R"({"name":"nosuch"})"), "refresh project: unknown project: nosuch");

    // The Syncs set on FixedStatus are passed through unchanged as the status's Projects list.
    auto st = ipc::DaemonStatusPayload::FromJSON(Exec("daemon.status")->Payload);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->Projects.has_value());
    EXPECT_EQ(*st->Projects, std::vector<ipc::ProjectSyncStatus>{web});
}

// A reload remounts and replaces the poller, so it waits until start-up has
// mounted and started them: one that arrives while start-up still mounts is
// refused, and no remount runs.
TEST_F(HandlersTest, ReloadDuringStartUpIsRefused) {
    auto reloader = std::make_shared<FakeReloader>();
    Options o = BaseOptions();
    o.ConfigReloader = reloader;
    std::string during;
    // The hook runs inside start-up right after the mount, so this call reaches the server before
    // start-up has finished. The empty() check makes only the first mount send it.
    steps_->AfterMountFn = [&] {
        if (during.empty()) during = Call("config.reload");
    };
    Start(o);
    EXPECT_EQ(during, "daemon is starting");
    EXPECT_EQ(events_.Count("remount"), 0);
    // Once start-up is done, the same request succeeds.
    EXPECT_EQ(Call("config.reload"), R"(ok: {"success":true})");
}

TEST_F(HandlersTest, ReloadDoctorAndRemount) {
    auto reloader = std::make_shared<FakeReloader>();
    auto doctor = std::make_shared<FakeDoctor>();
    Options o = BaseOptions();
    o.ConfigReloader = reloader;
    o.DoctorChecker = doctor;
    Start(o);
    EXPECT_EQ(Call("config.reload"), R"(ok: {"success":true})");
    reloader->Failing = true;
    // Reloader errors are wrapped with "reload config: ".
    EXPECT_EQ(Call("config.reload"), "reload config: bad yaml");

    EXPECT_EQ(Call("doctor"), R"(ok: {"checks":[]})");
    doctor->Set({{"FUSE", "ok", "available"}, {"Daemon", "warn", "slow"}});
    EXPECT_EQ(Call("doctor"), R"(ok: {"checks":[{"name":"FUSE","status":"ok","message":"available"},)"
                              R"({"name":"Daemon","status":"warn","message":"slow"}]})");

    EXPECT_EQ(Call("daemon.remount"), R"(ok: {"success":true})");
    mounter_->SetRemountResult(Fail("remount: failed to unmount FUSE at /mnt/x"));
    // Remount errors come back unwrapped, exactly as the mounter reported them.
    EXPECT_EQ(Call("daemon.remount"), "remount: failed to unmount FUSE at /mnt/x");
}

TEST_F(HandlersTest, StatusReportsWholeSecondsAndCollaboratorFigures) {
    Options o = BaseOptions();
    auto status = std::make_shared<FixedStatus>();
    status->Projects = 5;
    // The three cache figures pass through unchanged into the last three fields of the status
    // payload.
    status->Stats = CacheStats{2, 1572864, 2LL << 30};
    o.StatusSource = status;
    Start(o);
    // Sleeping past one second makes the whole-second uptime at least 1.
    std::this_thread::sleep_for(1100ms);
    auto r = Exec("daemon.status");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Command, "daemon.status");
    auto st = ipc::DaemonStatusPayload::FromJSON(r->Payload);
    ASSERT_TRUE(st.has_value());
    // Whole seconds; a loaded machine may take a while to answer.
    EXPECT_GE(st->UptimeSeconds, 1);
    EXPECT_LT(st->UptimeSeconds, 60);
    EXPECT_EQ(*st, (ipc::DaemonStatusPayload{true, false, st->UptimeSeconds, 5, 0, 2, 1572864, 2LL << 30}));
}

// Uptime is a span of time: a step of the wall clock (here back by an hour
// right after the start) changes neither its sign nor its size.
TEST_F(HandlersTest, UptimeIgnoresWallClockSteps) {
    std::atomic<int> reads{0};
    Options o = BaseOptions();
    // The first read of the clock gives 1700003600 and every later read gives 1700000000, one hour
    // earlier. Subtracting wall-clock readings would give -3600 s; the test instead needs an
    // uptime from 0 to 59 and a StartedAt equal to the first reading.
    host_->NowFn = [&] { return util::Time::FromUnix(reads++ == 0 ? 1700003600 : 1700000000); };
    Start(o);
    auto st = ipc::DaemonStatusPayload::FromJSON(Exec("daemon.status")->Payload);
    ASSERT_TRUE(st.has_value());
    EXPECT_GE(st->UptimeSeconds, 0);
    EXPECT_LT(st->UptimeSeconds, 60);
    EXPECT_EQ(daemon_->StartedAt(), util::Time::FromUnix(1700003600));
}

TEST_F(HandlersTest, RestartStopsLikeStopAndIsRemembered) {
    Start(BaseOptions());
    EXPECT_FALSE(daemon_->RestartRequested());
    // The reply is sent before the daemon stops, and Run then returns normally.
    EXPECT_EQ(Call("daemon.restart"), R"(ok: {"success":true})");
    EXPECT_TRUE(WaitRun().has_value());
    EXPECT_TRUE(daemon_->RestartRequested());
    EXPECT_FALSE(daemon_->IsRunning());
    // The restart went through the usual shutdown, closing the mount exactly once.
    EXPECT_EQ(events_.Count("close"), 1);
}

}  // namespace
}  // namespace ruvo::daemon::testing
