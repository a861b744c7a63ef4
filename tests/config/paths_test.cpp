/*
 * Checks how the config paths follow the environment: HOME gives the default base, RUVO_HOME
 * replaces it, and every file path is a fixed name under the base, except the socket, which
 * RUVO_SOCKET can set alone. Each test sets or clears variables through ScopedEnv, with
 * std::nullopt meaning unset. It also covers tilde expansion with and without a home, and the rule
 * that IsInitialized needs all three files.
 */
#include "config/paths.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ruvo::config {
namespace {

using ruvo::testing::ScopedEnv;
using ruvo::testing::TempDir;

// DefaultBasePath still follows HOME while RUVO_HOME is set, so only BasePath and the paths built
// on it move.
TEST(Paths, RuvoHomeMovesEveryPathAndSocketOverrideIsSeparate) {
    TempDir dir;
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv ruvo("RUVO_HOME", dir.path());
    ScopedEnv sock("RUVO_SOCKET", std::nullopt);
    EXPECT_EQ(DefaultBasePath(), "/home/someone/.ruvo");
    EXPECT_EQ(BasePath(), dir.path());
    EXPECT_EQ(ConfigPath(), dir / "config.yaml");
    EXPECT_EQ(ProfilesPath(), dir / "profiles.yaml");
    EXPECT_EQ(ProjectsPath(), dir / "projects.yaml");
    EXPECT_EQ(DefaultSocketPath(), dir / "ruvo.sock");
    EXPECT_EQ(DefaultMountPath(), dir / ".mnt");
    EXPECT_EQ(DefaultLogFile(), dir / "logs/daemon.log");
    {
        // Only the socket path changes; the other paths stay under the RUVO_HOME base.
        ScopedEnv s("RUVO_SOCKET", "/run/x.sock");
        EXPECT_EQ(DefaultSocketPath(), "/run/x.sock");
        EXPECT_EQ(ConfigPath(), dir / "config.yaml");
    }
}

// Without any home the paths come back as empty strings rather than errors, while the mount path
// falls back to a fixed absolute directory.
TEST(Paths, NoHomeMeansEmptyPathsAndFixedMount) {
    ScopedEnv home("HOME", "");
    ScopedEnv ruvo("RUVO_HOME", std::nullopt);
    ScopedEnv sock("RUVO_SOCKET", std::nullopt);
    EXPECT_EQ(BasePath(), "");
    EXPECT_EQ(ConfigPath(), "");
    EXPECT_EQ(DefaultSocketPath(), "");
    EXPECT_EQ(DefaultLogFile(), "");
    EXPECT_EQ(DefaultMountPath(), "/mnt/ruvo");
    EXPECT_FALSE(IsInitialized());
    auto e = expandTilde("~/x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "cannot expand \"~/x\": home directory not found");
    // A path without a leading tilde is returned unchanged, even with no home.
    EXPECT_EQ(*expandTilde("/abs/~"), "/abs/~");
}

TEST(Paths, TildeExpansion) {
    ScopedEnv home("HOME", "/home/u");
    struct Case {
        const char* In;
        const char* Out;
    };
    // Only "~" alone or a "~/" prefix expands, and the result is cleaned ("~/a//b/" gives
    // "/home/u/a/b"); "~user" and an inner tilde stay literal.
    const Case cases[] = {{"~", "/home/u"},     {"~/a//b/", "/home/u/a/b"}, {"~user/x", "~user/x"},
                          {"a/~/b", "a/~/b"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(*expandTilde(c.In), c.Out) << c.In;
}

TEST(Paths, IsInitializedNeedsAllThreeFiles) {
    TempDir dir;
    ScopedEnv ruvo("RUVO_HOME", dir.path());
    const char* files[] = {"config.yaml", "profiles.yaml", "projects.yaml"};
    // The check runs before each file is created, so two of the three files still count as not
    // initialized.
    for (const char* f : files) {
        EXPECT_FALSE(IsInitialized()) << "before " << f;
        std::ofstream(dir / f).flush();
    }
    EXPECT_TRUE(IsInitialized());
}

}  // namespace
}  // namespace ruvo::config
