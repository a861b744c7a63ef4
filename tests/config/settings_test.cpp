/*
 * Tests the settings file: defaults when it is missing, overlaying and normalising loaded keys,
 * and exact error messages naming file, line and key. It also checks the fixed key order and modes
 * of a saved file and how ResolvePollingConfig layers a project's polling settings over global
 * ones and then over defaults. The fixture's Write rewrites the same config.yaml under a temporary
 * home for each case.
 */
#include "config/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::config {
namespace {

using namespace std::chrono_literals;
using ruvo::testing::ScopedEnv;
using ruvo::testing::TempHome;

class SettingsTest : public ::testing::Test {
protected:
    // Creates the base directory at 0755 and overwrites config.yaml there on each call, returning
    // its path.
    std::string Write(const std::string& yaml) {
        const std::string path = home_.base() + "/config.yaml";
        EXPECT_TRUE(util::MakeDirs(home_.base(), 0755));
        EXPECT_TRUE(util::WriteFile(path, yaml, 0644));
        return path;
    }
    TempHome home_;
};

// With no file, the mount path is the base plus /.mnt even though RUVO_MOUNT_PATH is set.
TEST_F(SettingsTest, MissingFileGivesDefaultsAndIgnoresMountOverride) {
    ScopedEnv mount("RUVO_MOUNT_PATH", "/elsewhere");
    auto c = LoadConfigFrom(home_.base() + "/config.yaml");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->CacheTTL.Value, 5min);
    EXPECT_EQ(c->MountPath, home_.base() + "/.mnt");
    // 2147483648 is 2×1024³ and 10485760 is 10×1024², so the sizes count in powers of 1024.
    EXPECT_EQ(c->MemoryLimit.Bytes(), 2147483648);
    EXPECT_EQ(c->LogLevel, "info");
    EXPECT_EQ(c->LogMaxSize.Bytes(), 10485760);
    // MaxBackups() supplies 3 while LogMaxBackups itself stays unset.
    EXPECT_EQ(c->MaxBackups(), 3);
    EXPECT_FALSE(c->LogMaxBackups);
    EXPECT_FALSE(c->Polling);
    EXPECT_EQ(c->ReleasesURL, DefaultReleasesURL());
}

TEST_F(SettingsTest, LoadsOverDefaultsAndNormalises) {
    // The log level is lowercased, and keys the file leaves out keep their defaults.
    auto c = LoadConfigFrom(Write("log_level: DEBUG\n"));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->LogLevel, "debug");
    EXPECT_EQ(c->CacheTTL.Value, 5min);
    EXPECT_EQ(c->MemoryLimit.Bytes(), 2147483648);
    EXPECT_EQ(c->MaxBackups(), 3);

    // A zero cache_ttl falls back to 5 minutes, while a zero memory limit and zero backups are
    // kept. Tildes expand against home, and 30d becomes 720h.
    c =
        LoadConfigFrom(Write("cache_ttl: 0s\nmemory_limit: 0\nlog_max_backups: 0\nmount_path: ~/m\n"
                             "log_file: ~/l.log\npolling:\n    interval: 30d\n    enabled: false\n"));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->CacheTTL.Value, 5min);
    EXPECT_EQ(c->MemoryLimit.Bytes(), 0);
    EXPECT_EQ(c->MaxBackups(), 0);
    EXPECT_EQ(c->MountPath, home_.home() + "/m");
    EXPECT_EQ(c->LogFile, home_.home() + "/l.log");
    ASSERT_TRUE(c->Polling);
    EXPECT_EQ(c->Polling->Interval.Value, 720h);
    EXPECT_FALSE(c->Polling->IsEnabled());
    // Written back: zero memory limit as "0", days as hours.
    const std::string yaml = EncodeConfig(*c);
    EXPECT_NE(yaml.find("memory_limit: \"0\"\n"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("polling:\n    enabled: false\n    interval: 720h0m0s\n"), std::string::npos) << yaml;

    // When the file exists, the mount path override is applied and tilde-expanded too.
    ScopedEnv mount("RUVO_MOUNT_PATH", "~/override");
    EXPECT_EQ(LoadConfigFrom(Write("{}"))->MountPath, home_.home() + "/override");
}

// Each names the file, the line and the key, and says what is wrong in words.
TEST_F(SettingsTest, BadValuesFailWithTheirMessages) {
    struct Case {
        std::string YAML;
        std::string Message;
    };
    const std::string span = " is not a span of time: write a number with a unit, such as 30s, 5m, 2h or 7d";
    const std::string size =
        " is not a size: write a whole number of bytes, or one with the unit KB, MB or GB, such as 512MB or 2GB";
    const Case cases[] = {
        {"log_level: verbose\n",
         "line 1: log_level: invalid log_level \"verbose\": must be one of debug, info, warn, error"},
        {"memory_limit: 1.5GB\n", "line 1: memory_limit: \"1.5GB\"" + size},
        {"cache_ttl: 300\n", "line 1: cache_ttl: \"300\"" + span},
        {"log_max_size: -1MB\n", "line 1: log_max_size: \"-1MB\"" + size},
        {"log_max_backups: many\n", "line 1: log_max_backups: cannot unmarshal !!str `many` into int"},
        {"cache_ttl: [1, 2]\n", "line 1: cache_ttl: cannot unmarshal !!seq into duration"},
        {"log_level: info\npolling:\n    interval: 5x\n", "line 3: polling: \"5x\"" + span},
    };
    for (const auto& c : cases) {
        const std::string path = Write(c.YAML);
        auto r = LoadConfigFrom(path);
        ASSERT_FALSE(r) << c.YAML;
        EXPECT_EQ(r.error().message(), "settings file " + path + ", " + c.Message) << c.YAML;
    }
    EXPECT_EQ(LoadConfigFrom(Write("memory_limit: 1024\n"))->MemoryLimit.Bytes(), 1024) << "bare number is bytes";
}

TEST_F(SettingsTest, BrokenOrUnreadableFilesGiveErrorsNotDefaults) {
    auto r = LoadConfigFrom(Write("a: [unclosed\n"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("settings file " + home_.base() + "/config.yaml, line 2, column "))
        << r.error().message();
    // A top-level sequence is refused instead of yielding defaults.
    EXPECT_FALSE(LoadConfigFrom(Write("- a\n- b\n")));
    // A directory in place of the file: unreadable even for root.
    ASSERT_TRUE(util::MakeDirs(home_.base() + "/dir.yaml", 0755));
    EXPECT_FALSE(LoadConfigFrom(home_.base() + "/dir.yaml"));
    // Without a base path at all.
    ScopedEnv home("HOME", "");
    ScopedEnv ruvo("RUVO_HOME", std::nullopt);
    EXPECT_EQ(LoadConfig().error().message(), "failed to determine config path: home directory not found");
    EXPECT_EQ(SaveConfig(DefaultConfig()).error().message(),
              "failed to determine config path: home directory not found");
}

// Keys come out in a fixed order, with durations like 5m0s and sizes in units (2GB, 10MB).
// log_max_backups is written because it was set to 0, and unset polling is omitted. The missing
// nested directory is created at 0755.
TEST_F(SettingsTest, SaveWritesOrderedYamlWithModes) {
    Config c = DefaultConfig();
    c.LogMaxBackups = 0;
    c.LogFile = "/var/log/r.log";
    const std::string path = home_.base() + "/nested/config.yaml";
    ASSERT_TRUE(SaveConfigTo(c, path));
    auto data = util::ReadFile(path);
    EXPECT_EQ(*data, "cache_ttl: 5m0s\nmount_path: " + home_.base() +
                         "/.mnt\nmemory_limit: 2GB\nlog_level: info\nlog_file: /var/log/r.log\nlog_max_size: "
                         "10MB\nlog_max_backups: 0\nreleases_url: " +
                         DefaultReleasesURL() + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((home_.base() + "/nested").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    auto back = LoadConfigFrom(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->MaxBackups(), 0);
    // Encoding the reloaded config gives byte-identical text, so a load and save leave the file
    // unchanged.
    EXPECT_EQ(EncodeConfig(*back), *data);
}

// Each field is chosen on its own: the project's enabled=false, the global 10min interval and the
// default 720h threshold all end up in one result. The quota reserve defaults to 1000, and a
// negative value resolves to 0.
TEST(ResolvePolling, LayersOverDefaults) {
    auto d = ResolvePollingConfig(std::nullopt, std::nullopt);
    EXPECT_TRUE(d.IsEnabled());
    EXPECT_EQ(d.Interval.Value, 5min);
    EXPECT_EQ(d.ActivityThreshold.Value, 720h);
    PollingConfig global;
    global.Interval.Value = 10min;
    PollingConfig project;
    project.Enabled = false;
    auto r = ResolvePollingConfig(project, global);
    EXPECT_FALSE(r.IsEnabled());
    EXPECT_EQ(r.Interval.Value, 10min);
    EXPECT_EQ(r.ActivityThreshold.Value, 720h);
    EXPECT_EQ(r.RateLimitReserve, 1000) << "the first sync's quota reserve by default";
    global.RateLimitReserve = -5;
    EXPECT_EQ(ResolvePollingConfig(std::nullopt, global).RateLimitReserve, 0);
}

TEST(ResolvePolling, ReserveIsReadAndWritten) {
    TempHome home;
    const std::string path = home.base() + "/config.yaml";
    ASSERT_TRUE(util::MakeDirs(home.base(), 0755));
    ASSERT_TRUE(util::WriteFile(path, "polling:\n    rate_limit_reserve: 250\n", 0644));
    auto c = LoadConfigFrom(path);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->Polling);
    EXPECT_EQ(c->Polling->RateLimitReserve, 250);
    EXPECT_NE(EncodeConfig(*c).find("rate_limit_reserve: 250"), std::string::npos);
}

// polling.pulls: on unless a layer turns it off; the project's layer wins.
TEST(ResolvePolling, PullsLayerAndRoundTrip) {
    EXPECT_TRUE(ResolvePollingConfig(std::nullopt, std::nullopt).PullsEnabled());
    PollingConfig off, on;
    off.Pulls = false;
    on.Pulls = true;
    EXPECT_FALSE(ResolvePollingConfig(std::nullopt, off).PullsEnabled());
    EXPECT_TRUE(ResolvePollingConfig(on, off).PullsEnabled());
    EXPECT_FALSE(ResolvePollingConfig(off, std::nullopt).PullsEnabled());
    EXPECT_TRUE(ResolvePollingConfig(PollingConfig{}, std::nullopt).PullsEnabled()) << "absent means on";

    TempHome home;
    const std::string path = home.base() + "/config.yaml";
    ASSERT_TRUE(util::MakeDirs(home.base(), 0755));
    ASSERT_TRUE(util::WriteFile(path, "polling:\n    pulls: false\n", 0644));
    auto c = LoadConfigFrom(path);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->Polling);
    EXPECT_EQ(c->Polling->Pulls, std::optional<bool>(false));
    EXPECT_NE(EncodeConfig(*c).find("pulls: false"), std::string::npos);
    ASSERT_TRUE(util::WriteFile(path, "polling:\n    pulls: maybe\n", 0644));
    // A non-boolean pulls value fails the whole load.
    EXPECT_FALSE(LoadConfigFrom(path).has_value());
}

}  // namespace
}  // namespace ruvo::config
