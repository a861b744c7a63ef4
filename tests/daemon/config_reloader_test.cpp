// The configuration reload with real parts: configuration files in a temp
// home, a real store and tree, real path indexes, the sample GitHub server
// behind the pollers; only the daemon's ReplacePoller, its mount and the
// kernel invalidation are stand-ins that record what they are given.
#include "daemon/config_reloader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "support/github_server.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::daemon {
namespace {

using testing::SampleGitHubServer;

// Builds a full configuration in a temporary home: an empty config.yaml, a token profile for the
// sample server and one project. It then makes a FileConfigReloader whose callbacks record what
// they receive, guarded by mu_.
class ConfigReloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One issue per repository. The poll in the first test looks for the world issue in that
        // project's index.
        github_->AddIssue("octo", "hello", {.Title = "Hello issue"});
        github_->AddIssue("octo", "world", {.Title = "World issue"});
        ASSERT_TRUE(util::MakeDirs(home_.base(), 0700));
        // The parents of each project's symlink must exist before a reload can create the link.
        ASSERT_TRUE(util::MakeDirs(home_.home() + "/src/hello", 0755));
        ASSERT_TRUE(util::MakeDirs(home_.home() + "/src/world", 0755));
        Write("config.yaml", "");
        Write("profiles.yaml",
              std::string("default_profile: default\nprofiles:\n    default:\n        provider: github\n") +
                  "        credentials:\n            auth_method: token\n            token: " +
                  SampleGitHubServer::kToken + "\n");
        WriteProjects({{"hello", "octo/hello"}});

        ConfigReloaderOptions o;
        o.TreeResolver = tree_;
        o.ShadowStore = shadow_;
        o.ShadowDir = shadowDir_;
        o.Logger = logging::Logger(sink_);
        // inside_ counts callers currently inside. The 20 ms sleep widens the window, so two
        // overlapping reloads would push it to 2 and fail the expectation.
        o.ReplacePoller = [this](const util::Context&, std::shared_ptr<Poller> p) {
            EXPECT_EQ(++inside_, 1) << "two reloads at once";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard lock(mu_);
            pollers_.push_back(std::move(p));
            --inside_;
        };
        // Counts the calls and returns mountResult_, which a test can set to a failure before it
        // reloads.
        o.Mount = [this]() -> Status {
            ++mounts_;
            return mountResult_;
        };
        o.ProjectChanged = [this](const std::string& project) {
            std::lock_guard lock(mu_);
            changed_.push_back(project);
        };
        // A copy is kept before o is moved into the reloader, so a test can build a second
        // reloader from the same callbacks.
        options_ = o;
        reloader_ = std::make_shared<FileConfigReloader>(std::move(o), PathIndexMap{}, "");
    }
    // The projects told to the kernel invalidation since the last call.
    std::vector<std::string> TakeChanged() {
        std::lock_guard lock(mu_);
        // std::exchange hands back the list and leaves it empty, so each call sees only the
        // changes since the previous one.
        return std::exchange(changed_, {});
    }

    void Write(const std::string& name, const std::string& text) {
        ASSERT_TRUE(util::WriteFile(home_.base() + "/" + name, text, 0600));
    }
    void WriteProjects(const std::vector<std::pair<std::string, std::string>>& projects) {
        std::string yaml = "projects:\n";
        for (const auto& [name, repo] : projects) {
            // Each project mounts under <base>/.mnt/<name>, links from ~/src/<name>/.ruvo and uses
            // the default profile.
            yaml += "    " + name + ":\n        repository: " + repo + "\n        realPath: " + home_.base() +
                    "/.mnt/" + name + "\n        symlink: " + home_.home() + "/src/" + name +
                    "/.ruvo\n        profiles:\n            - default\n";
        }
        Write("projects.yaml", yaml);
    }
    std::vector<std::string> TreeProjects() {
        std::vector<std::string> names;
        // A listing error yields an empty list, which then fails the comparison instead of
        // throwing.
        auto entries = tree_->ListChildren("/");
        if (entries) {
            for (const auto& e : *entries) names.push_back(e.Name);
        }
        return names;
    }
    std::shared_ptr<Poller> LastPoller() {
        std::lock_guard lock(mu_);
        return pollers_.empty() ? nullptr : pollers_.back();
    }
    bool IsLink(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }

    SampleGitHubServer github_;
    // Built from github_.URL(), so it must be declared after github_.
    testing::ScopedGitHubHosts hosts_{github_.URL()};
    testing::TempHome home_;
    std::string shadowDir_ = home_.base() + "/shadow";
    // shadowDir_ is derived from home_ and used here, so these two must stay below home_.
    std::shared_ptr<store::ShadowStore> shadow_ = std::make_shared<store::ShadowStore>(shadowDir_);
    std::shared_ptr<fuse::TreeResolver> tree_ = std::make_shared<fuse::TreeResolver>();
    std::shared_ptr<logging::StringSink> sink_ = std::make_shared<logging::StringSink>();
    std::shared_ptr<FileConfigReloader> reloader_;
    std::mutex mu_;
    std::vector<std::shared_ptr<Poller>> pollers_;  // guarded by mu_
    std::atomic<int> inside_{0};
    std::vector<std::string> changed_;  // guarded by mu_
    std::atomic<int> mounts_{0};
    Status mountResult_ = Ok();
    ConfigReloaderOptions options_;
};

TEST_F(ConfigReloaderTest, AddedAndRemovedProjectsChangeTheTreeLinksAndPoller) {
    const auto ctx = util::Context::Background();
    ASSERT_TRUE(reloader_->ReloadConfig(ctx).has_value());
    EXPECT_EQ(TreeProjects(), std::vector<std::string>{"hello"});
    // The index pointer is saved so a later reload can be checked to keep the same object.
    auto helloIndex = reloader_->PathIndexes().at("github/octo/hello");

    EXPECT_EQ(TakeChanged(), std::vector<std::string>{"hello"});

    WriteProjects({{"hello", "octo/hello"}, {"world", "octo/world"}});
    ASSERT_TRUE(reloader_->ReloadConfig(ctx).has_value());
    EXPECT_EQ(TreeProjects(), (std::vector<std::string>{"hello", "world"}));
    // Every reload reports every current project, not only the one added.
    EXPECT_EQ(TakeChanged(), (std::vector<std::string>{"hello", "world"})) << "the kernel forgets every project";
    EXPECT_EQ(reloader_->Projects().ListProjectsOrdered().size(), 2u);
    EXPECT_TRUE(IsLink(home_.home() + "/src/world/.ruvo"));
    EXPECT_EQ(reloader_->PathIndexes().at("github/octo/hello"), helloIndex) << "a live index survives the reload";
    auto poller = LastPoller();
    ASSERT_NE(poller, nullptr);
    // Polling the new project through the new poller fills the index that the reloader exposes.
    ASSERT_TRUE(poller->RunNow(ctx, "world").has_value());
    EXPECT_TRUE(reloader_->PathIndexes().at("github/octo/world")->Has("issues/open", "1"))
        << "the new poller writes the index the tree reads";
    // One Mount call per successful reload: two so far.
    EXPECT_EQ(mounts_, 2) << "every reload makes sure the filesystem is mounted";
    EXPECT_EQ(reloader_->PollingError(), "");

    // Only the project whose index the poll wrote is reported.
    EXPECT_EQ(TakeChanged(), std::vector<std::string>{"world"}) << "the poll that wrote";

    WriteProjects({{"hello", "octo/hello"}});
    ASSERT_TRUE(reloader_->ReloadConfig(ctx).has_value());
    EXPECT_EQ(TreeProjects(), std::vector<std::string>{"hello"});
    EXPECT_TRUE(IsLink(home_.home() + "/src/world/.ruvo")) << "the link of a removed project stays";
    EXPECT_EQ(TakeChanged(), (std::vector<std::string>{"hello", "world"})) << "a removed project is forgotten too";
    auto after = LastPoller();
    ASSERT_NE(after, nullptr);
    // The poller built after the removal no longer knows the project.
    auto gone = after->RunNow(ctx, "world");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), "unknown project: world");
    // Every poller is stopped before the fixture is destroyed.
    for (const auto& p : pollers_) p->Stop();
    const std::string logs = sink_->Contents();
    EXPECT_NE(logs.find("msg=\"FUSE tree updated\" projects=2"), std::string::npos) << logs;
    EXPECT_NE(logs.find("msg=\"polling rebuilt\""), std::string::npos) << logs;
}

TEST_F(ConfigReloaderTest, AFailedReloadChangesNothing) {
    const auto ctx = util::Context::Background();
    ASSERT_TRUE(reloader_->ReloadConfig(ctx).has_value());
    const size_t pollers = pollers_.size();
    struct Case {
        const char* File;
        std::string Text;
        std::string Error;
    };
    // The good texts are saved so each case can break exactly one file and then restore it.
    const std::string projectsOK = util::ReadFile(home_.base() + "/projects.yaml").value();
    const std::string profilesOK = util::ReadFile(home_.base() + "/profiles.yaml").value();
    // Each Error is a message prefix. The last case feeds a !!binary value that does not decode.
    const Case cases[] = {
        {"projects.yaml",
         "projects:\n    broken:\n        repository: nowhere\n        profiles:\n            - default\n",
         "build project mappings: project \"broken\": invalid repository format: \"nowhere\""},
        {"projects.yaml", "projects: [\n", "reload projects: "},
        {"config.yaml", "polling: [\n", "reload config: "},
        // A token whose base64 form a bad edit garbled.
        {"profiles.yaml",
         "default_profile: default\nprofiles:\n    default:\n        provider: github\n        credentials:\n"
         "            auth_method: token\n            token: !!binary dG\xcb\x8d"
         "6Q==\n",
         "reload profiles: profiles file " + home_.base() +
             "/profiles.yaml, line 7: cannot decode !!binary into string: invalid base64"},
    };
    for (const auto& c : cases) {
        Write(c.File, c.Text);
        auto s = reloader_->ReloadConfig(ctx);
        ASSERT_FALSE(s.has_value()) << c.Text;
        EXPECT_EQ(s.error().message().rfind(c.Error, 0), 0u) << s.error().message();
        EXPECT_EQ(TreeProjects(), std::vector<std::string>{"hello"});
        EXPECT_EQ(pollers_.size(), pollers) << "the poller is not replaced";
        // Mount stays at its first count because a failed reload stops before the mount step.
        EXPECT_EQ(mounts_, 1);
        Write("projects.yaml", projectsOK);
        Write("profiles.yaml", profilesOK);
        Write("config.yaml", "");
    }
    for (const auto& p : pollers_) p->Stop();
}

TEST_F(ConfigReloaderTest, UnusableCredentialsStopPollingButNotTheTreeAndAMountFailureIsOnlyLogged) {
    Write("profiles.yaml",
          "default_profile: default\nprofiles:\n    default:\n        provider: github\n"
          "        credentials:\n            auth_method: env\n            env_var: RUVO_TEST_NO_SUCH_TOKEN\n");
    // Mount fails on this reload; the reload must still succeed and only log the failure.
    mountResult_ = Fail("FUSE mount was not established");
    ASSERT_TRUE(reloader_->ReloadConfig(util::Context::Background()).has_value());
    EXPECT_EQ(TreeProjects(), std::vector<std::string>{"hello"});
    ASSERT_EQ(pollers_.size(), 1u);
    // The reload hands over a null poller instead of skipping the replacement.
    EXPECT_EQ(pollers_[0], nullptr) << "no poller: polling is off for all";
    EXPECT_EQ(reloader_->PollingError(),
              "polling disabled for all projects: project \"hello\": failed to create provider for project hello: "
              "failed to get token: environment variable RUVO_TEST_NO_SUCH_TOKEN is not set or empty");
    const std::string logs = sink_->Contents();
    EXPECT_NE(logs.find("level=WARN msg=\"failed to initialize app for polling\""), std::string::npos) << logs;
    EXPECT_NE(logs.find("level=WARN msg=\"failed to mount FUSE\" error=\"FUSE mount was not established\""),
              std::string::npos)
        << logs;
}

// The mount path is a start-up setting: a reload that finds another one
// changes nothing about the mount and says when it takes effect.
TEST_F(ConfigReloaderTest, AChangedMountPathWaitsForTheNextStart) {
    ConfigReloaderOptions o = options_;
    o.MountPath = home_.base() + "/.mnt";
    // This callback records the poller without the overlap check, because only one reloader runs
    // here.
    o.ReplacePoller = [this](const util::Context&, std::shared_ptr<Poller> p) {
        std::lock_guard lock(mu_);
        pollers_.push_back(std::move(p));
    };
    FileConfigReloader reloader(std::move(o), PathIndexMap{}, "");
    Write("config.yaml", "mount_path: " + home_.base() + "/.mnt\n");
    ASSERT_TRUE(reloader.ReloadConfig(util::Context::Background()).has_value());
    // The first reload matches the configured mount path, so no change is reported.
    EXPECT_EQ(sink_->Contents().find("mount_path changed"), std::string::npos) << sink_->Contents();
    Write("config.yaml", "mount_path: " + home_.base() + "/elsewhere\n");
    ASSERT_TRUE(reloader.ReloadConfig(util::Context::Background()).has_value());
    EXPECT_NE(sink_->Contents().find("level=INFO msg=\"mount_path changed, it takes effect at the next start\" path=" +
                                     home_.base() + "/elsewhere mount=" + home_.base() + "/.mnt"),
              std::string::npos)
        << sink_->Contents();
    // Both reloads still call Mount, counted through the shared callback.
    EXPECT_EQ(mounts_, 2);
    for (const auto& p : pollers_) p->Stop();
}

TEST_F(ConfigReloaderTest, ConcurrentReloadsRunOneAfterTheOther) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Four threads reload together. The overlap check in ReplacePoller fails if any two reach it
    // at once.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (reloader_->ReloadConfig(util::Context::Background())) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 4);
    // Each successful reload replaces the poller exactly once.
    EXPECT_EQ(pollers_.size(), 4u);
    for (const auto& p : pollers_) p->Stop();
}

}  // namespace
}  // namespace ruvo::daemon
