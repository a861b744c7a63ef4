/*
 * Drives the `config` command through RunCli against a temporary home that holds empty config,
 * profiles and projects files. The tests cover listing in every output format, setting and reading
 * back each key, rejected values, a settings file that fails to parse, "--" ending flag parsing,
 * and setConfig/getConfig called with an explicit path. ConfigFile reads the standard settings
 * file, so each test can check whether a command wrote to it or left it alone.
 */
#include "cli/config_cmd.hpp"

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "config/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::cli {
namespace {

using ruvo::testing::RunCli;
using ruvo::testing::TempHome;

class ConfigCmdTest : public ::testing::Test {
protected:
    // The three files are created empty so that loading finds them. An empty config.yaml lists as
    // all defaults, and ConfigFile() reading back "" proves that nothing was written.
    void SetUp() override {
        ASSERT_TRUE(util::MakeDirs(home_.base(), 0755));
        for (const char* f : {"config.yaml", "profiles.yaml", "projects.yaml"}) {
            ASSERT_TRUE(util::WriteFile(home_.base() + "/" + f, "", 0644));
        }
    }
    std::string ConfigFile() { return *util::ReadFile(config::ConfigPath()); }
    TempHome home_;
};

// The default format is the table, the same as --table. Values appear rendered: the duration as
// 5m0s and the sizes as 10MB and 2GB. The empty log_file still gets a row. Keys keep one fixed
// order, not an alphabetical one, and every format uses that order.
TEST_F(ConfigCmdTest, ListsDefaultsInEveryFormat) {
    struct Case {
        std::string Flag;
        std::string Out;
    };
    const Case cases[] = {
        {"",
         "KEY              VALUE\ncache_ttl        5m0s\nlog_max_backups  3\nlog_file         \n"
         "log_level        info\nlog_max_size     10MB\nmemory_limit     2GB\n"},
        {"--table",
         "KEY              VALUE\ncache_ttl        5m0s\nlog_max_backups  3\nlog_file         \n"
         "log_level        info\nlog_max_size     10MB\nmemory_limit     2GB\n"},
        {"--json",
         "[{\"key\":\"cache_ttl\",\"value\":\"5m0s\"},{\"key\":\"log_max_backups\",\"value\":\"3\"},"
         "{\"key\":\"log_file\",\"value\":\"\"},{\"key\":\"log_level\",\"value\":\"info\"},"
         "{\"key\":\"log_max_size\",\"value\":\"10MB\"},{\"key\":\"memory_limit\",\"value\":\"2GB\"}]\n"},
        {"--tsv",
         "cache_ttl\t5m0s\nlog_max_backups\t3\nlog_file\t\nlog_level\tinfo\nlog_max_size\t10MB\n"
         "memory_limit\t2GB\n"},
        {"--tsv-with-header",
         "key\tvalue\ncache_ttl\t5m0s\nlog_max_backups\t3\nlog_file\t\nlog_level\tinfo\n"
         "log_max_size\t10MB\nmemory_limit\t2GB\n"},
        {"--csv",
         "cache_ttl,5m0s\nlog_max_backups,3\nlog_file,\nlog_level,info\nlog_max_size,10MB\n"
         "memory_limit,2GB\n"},
        {"--csv-with-header",
         "key,value\ncache_ttl,5m0s\nlog_max_backups,3\nlog_file,\nlog_level,info\n"
         "log_max_size,10MB\nmemory_limit,2GB\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"config"};
        // An empty Flag stands for no flag, so the first case runs a bare `config`.
        if (!c.Flag.empty()) args.push_back(c.Flag);
        auto r = RunCli(args);
        ASSERT_TRUE(r.OK) << c.Flag << r.Err;
        EXPECT_EQ(r.Out, c.Out) << c.Flag;
    }
    EXPECT_EQ(ConfigFile(), "") << "listing never writes";
}

// "--" ends the flags: values that look like flags reach the command.
TEST_F(ConfigCmdTest, DoubleDashEndsFlags) {
    // After "--", an argument such as "-90s" is taken as a value, not a flag. It is stored and
    // read back as -1m30s. "--json" after "--" becomes a key name, so it fails as an unknown key.
    auto r = RunCli({"config", "--", "log_level", "debug"});
    ASSERT_TRUE(r.OK) << r.Err;
    r = RunCli({"config", "--", "cache_ttl", "-90s"});
    ASSERT_TRUE(r.OK) << r.Err;
    EXPECT_EQ(RunCli({"config", "cache_ttl"}).Out, "-1m30s\n");
    EXPECT_EQ(RunCli({"config", "--", "log_level"}).Out, "debug\n");
    r = RunCli({"config", "--", "--json"});
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Err, "Error: unknown config key: --json\n");
    // Flags before "--" still count; an explicit false leaves the default.
    EXPECT_EQ(RunCli({"config", "--json=false", "--", "log_level"}).Out, "debug\n");
    // Reading a single key prints only its value, so a format flag given before "--" does not
    // change that output.
    EXPECT_EQ(RunCli({"config", "--csv=true", "--", "log_level"}).Out, "debug\n");
    EXPECT_TRUE(RunCli({"config", "--json=true"}).Out.starts_with("[{\"key\":"));
    EXPECT_TRUE(RunCli({"config", "--json=false"}).Out.starts_with("KEY "));
}

// Both "key=value" and "key value" are accepted, and setting prints nothing. "log_file=a=b" splits
// at the first "=", giving "a=b". "log_file=" plus a stray argument sets an empty value. Log
// levels are lowercased, and 90m reads back as 1h30m0s. Sizes keep the unit they were given, so
// 1536MB is not shown as 1.5GB, and a bare 1537 stays 1537.
TEST_F(ConfigCmdTest, SetAndGetRoundTripEveryKey) {
    struct Case {
        std::vector<std::string> Set;
        std::string Key;
        std::string Shown;
    };
    const Case cases[] = {
        {{"cache_ttl=10m"}, "cache_ttl", "10m0s"},          {{"cache_ttl", "90m"}, "cache_ttl", "1h30m0s"},
        {{"cache_ttl=-1m"}, "cache_ttl", "-1m0s"},          {{"log_max_backups=0"}, "log_max_backups", "0"},
        {{"log_max_backups", "7"}, "log_max_backups", "7"}, {{"log_file=a=b"}, "log_file", "a=b"},
        {{"log_file=", "ignored"}, "log_file", ""},         {{"log_level=DEBUG"}, "log_level", "debug"},
        {{"log_level", "Warn"}, "log_level", "warn"},       {{"log_max_size=1537"}, "log_max_size", "1537"},
        {{"memory_limit=512MB"}, "memory_limit", "512MB"},  {{"memory_limit=1536MB"}, "memory_limit", "1536MB"},
        {{"memory_limit", "0"}, "memory_limit", "0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"config"};
        args.insert(args.end(), c.Set.begin(), c.Set.end());
        auto set = RunCli(args);
        ASSERT_TRUE(set.OK) << c.Set[0] << ": " << set.Err;
        EXPECT_EQ(set.Out, "");
        auto get = RunCli({"config", c.Key});
        ASSERT_TRUE(get.OK) << get.Err;
        EXPECT_EQ(get.Out, c.Shown + "\n") << c.Set[0];
    }
    // The saved record carries the loader's defaults too.
    EXPECT_NE(ConfigFile().find("mount_path: " + home_.base() + "/.mnt\n"), std::string::npos) << ConfigFile();
}

// Each rejection must leave the hand-written file unchanged byte for byte, comment included.
// mount_path and polling are in the saved record but cannot be set here. Keys are case-sensitive.
// "d" is not a duration unit. A negative log_max_backups is rejected, while a negative cache_ttl
// was accepted above.
TEST_F(ConfigCmdTest, RejectedValuesLeaveTheFileUntouched) {
    const std::string original = "# hand written\nlog_level: warn\n";
    ASSERT_TRUE(util::WriteFile(config::ConfigPath(), original, 0644));
    struct Case {
        std::string Arg;
        std::string Err;
    };
    const Case cases[] = {
        {"cache_ttl=7d", "invalid duration for cache_ttl: time: unknown unit \"d\" in duration \"7d\""},
        {"cache_ttl=soon", "invalid duration for cache_ttl: time: invalid duration \"soon\""},
        {"log_max_backups=-1", "invalid number for log_max_backups: must not be negative"},
        {"log_max_backups=x", "invalid number for log_max_backups: parsing \"x\": invalid syntax"},
        {"log_level=verbose", "invalid log level for log_level: must be one of debug, info, warn, error"},
        {"log_max_size=1.5GB",
         "invalid byte size for log_max_size: invalid byte size \"1.5GB\": parsing \"1.5\": "
         "invalid syntax"},
        {"memory_limit=abc",
         "invalid byte size for memory_limit: invalid byte size \"abc\": parsing \"abc\": "
         "invalid syntax"},
        {"mount_path=/x", "unknown config key: mount_path"},
        {"polling", "unknown config key: polling"},
        {"Log_Level=info", "unknown config key: Log_Level"},
    };
    for (const auto& c : cases) {
        auto r = RunCli({"config", c.Arg});
        EXPECT_FALSE(r.OK) << c.Arg;
        EXPECT_EQ(r.Err, "Error: " + c.Err + "\n");
        EXPECT_EQ(ConfigFile(), original) << c.Arg;
    }
}

// A config.yaml that fails to parse makes both listing and setting fail with a "failed to load
// config: " prefix. The file is not replaced with defaults.
TEST_F(ConfigCmdTest, BrokenSettingsFileIsReportedNotReplaced) {
    const std::string broken = "log_level: [unclosed\n";
    ASSERT_TRUE(util::WriteFile(config::ConfigPath(), broken, 0644));
    for (auto args : {std::vector<std::string>{"config"}, {"config", "log_level=debug"}}) {
        auto r = RunCli(args);
        EXPECT_FALSE(r.OK);
        EXPECT_EQ(r.Err.rfind("Error: failed to load config: ", 0), 0u) << r.Err;
    }
    EXPECT_EQ(ConfigFile(), broken);
}

// setConfig and getConfig take the file path directly, so the file under home_.home() is written
// and read while ConfigPath() stays empty.
TEST_F(ConfigCmdTest, ExplicitPathIsUsed) {
    const std::string path = home_.home() + "/other/config.yaml";
    std::ostringstream out;
    ASSERT_TRUE(setConfig(path, "log_level", "error"));
    ASSERT_TRUE(getConfig(out, path, "log_level"));
    EXPECT_EQ(out.str(), "error\n");
    EXPECT_EQ(ConfigFile(), "") << "the standard file is untouched";
}

}  // namespace
}  // namespace ruvo::cli
