/*
 * Exercises the profiles and projects files under a temporary home. It covers the empty-file case,
 * owner-only modes for profiles, saves that write through a symlink, the exact YAML layout, and
 * the ordering rules of Projects. It also checks that names and paths holding arbitrary bytes
 * round-trip, that !!binary base64 text is accepted, and that bad base64 is refused with a message
 * naming file and line by all three loaders.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::config {
namespace {

using ruvo::testing::ScopedEnv;
using ruvo::testing::TempHome;

// Keeps only the permission bits, so results compare directly with modes such as 0600 or 0644.
mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// An empty profiles file loads as a config with no profiles and no default.
TEST(Profiles, EmptyFileLoadsAndOperationsWork) {
    TempHome home;
    ASSERT_TRUE(util::MakeDirs(home.base(), 0700));
    ASSERT_TRUE(util::WriteFile(ProfilesPath(), "", 0600));
    auto cfg = LoadProfiles();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE(cfg->Profiles.empty());
    EXPECT_FALSE(cfg->GetDefaultProfile().second);

    Profile work{"github", {"token", "ghp_secret", "", ""}, "octo"};
    cfg->SetProfile("work", work);
    cfg->SetProfile("default", Profile{"", {"device_flow", "", "", ""}, "me"});
    cfg->DefaultProfile = "default";
    EXPECT_EQ(cfg->GetProfile("work"), std::make_pair(work, true));
    EXPECT_FALSE(cfg->GetProfile("nope").second);
    // Deleting a profile the default does not name leaves DefaultProfile alone; deleting the one
    // it names clears it to "".
    cfg->DeleteProfile("work");
    EXPECT_EQ(cfg->DefaultProfile, "default");
    cfg->DeleteProfile("default");
    EXPECT_EQ(cfg->DefaultProfile, "");
    EXPECT_FALSE(cfg->GetDefaultProfile().second);
}

TEST(Profiles, SaveTightensAnOlderLooserFile) {
    // profiles.yaml may hold tokens: a copy left world-readable (by hand or
    // by another tool) is owner-only again after the next save.
    TempHome home;
    ASSERT_TRUE(util::MakeDirs(home.base(), 0700));
    ASSERT_TRUE(util::WriteFile(ProfilesPath(), "profiles: {}\n", 0644));
    ::chmod(ProfilesPath().c_str(), 0644);
    ProfilesConfig cfg;
    cfg.SetProfile("ci", Profile{"", {"token", "ghp_secret", "", ""}, ""});
    ASSERT_TRUE(SaveProfiles(cfg));
    EXPECT_EQ(Mode(ProfilesPath()), 0600u);
}

TEST(Profiles, ProfileNamesMustBeOneSafePathSegment) {
    // Accepted names include dot runs other than "." and "..", a leading dash, spaces and
    // non-ASCII bytes.
    for (const char* good : {"default", "work", "a.b", "...", "-x", "with space", "ünï"}) {
        EXPECT_TRUE(ValidateProfileName(good)) << good;
    }
    // Rejected: empty, "." and "..", any slash, and an embedded NUL, which needs the length-3
    // constructor to keep the byte.
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("/abs"), std::string("x/"), std::string("a\0b", 3)}) {
        auto st = ValidateProfileName(bad);
        ASSERT_FALSE(st) << bad;
        // rfind with position 0 is a prefix test: the message must start with the quoted name, a
        // colon and a space.
        EXPECT_EQ(st.error().message().rfind("invalid profile name " + Quote(bad) + ": ", 0), 0u)
            << st.error().message();
    }
}

TEST(Profiles, SaveIsOwnerOnlyAndRoundTrips) {
    TempHome home;
    ProfilesConfig cfg;
    cfg.DefaultProfile = "default";
    cfg.SetProfile("default", Profile{"github", {"device_flow", "", "", ""}, "octocat"});
    cfg.SetProfile("ci", Profile{"", {"env", "", "", "GH_TOKEN"}, ""});
    cfg.SetProfile("bare", Profile{});
    ASSERT_TRUE(SaveProfiles(cfg));
    EXPECT_EQ(Mode(ProfilesPath()), 0600u);
    // The save leaves the base directory owner-only as well as the file.
    EXPECT_EQ(Mode(home.base()), 0700u);
    // Map keys come out sorted by name (bare, ci, default) with four-space indents, while fields
    // inside a profile keep the order provider, credentials, github_user. Empty fields are
    // omitted, and a profile with nothing set is written as {}.
    EXPECT_EQ(*util::ReadFile(ProfilesPath()),
              "default_profile: default\nprofiles:\n    bare: {}\n    ci:\n        credentials:\n"
              "            auth_method: env\n            env_var: GH_TOKEN\n    default:\n        provider: github\n"
              "        credentials:\n            auth_method: device_flow\n        github_user: octocat\n");
    auto back = LoadProfiles();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Profiles, cfg.Profiles);
    EXPECT_EQ(back->DefaultProfile, "default");
}

// The profiles path is a relative symlink into a sibling directory. The save must write the target
// and leave the link in place, and the target still ends at 0600 although its directory is 0755.
TEST(Profiles, SaveThroughALinkKeepsTheLink) {
    TempHome home;
    const std::string kept = home.base() + "/../dotfiles/profiles.yaml";
    ASSERT_TRUE(util::MakeDirs(util::DirName(kept), 0755));
    ASSERT_TRUE(util::MakeDirs(home.base(), 0700));
    ASSERT_EQ(::symlink("../dotfiles/profiles.yaml", ProfilesPath().c_str()), 0);
    ProfilesConfig cfg;
    cfg.DefaultProfile = "default";
    ASSERT_TRUE(SaveProfiles(cfg));
    struct stat st {};
    ASSERT_EQ(::lstat(ProfilesPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(*util::ReadFile(kept), "default_profile: default\n");
    EXPECT_EQ(Mode(kept), 0600u);
    EXPECT_EQ(LoadProfiles()->DefaultProfile, "default");
}

// Order records insertion order, not name order.
TEST(Projects, OrderInvariantsAndHandEditedOrders) {
    Projects p;
    for (const char* name : {"b", "a", "c"}) ASSERT_TRUE(p.AddProject(name, Project{std::string("o/") + name}));
    auto names = [](const std::vector<ProjectEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.Name);
        return out;
    };
    EXPECT_EQ(names(p.ListProjectsOrdered()), (std::vector<std::string>{"b", "a", "c"}));
    auto dup = p.AddProject("a", Project{});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "project \"a\" already exists");
    // A failed duplicate add leaves Order untouched at three entries.
    EXPECT_EQ(p.Order.size(), 3u);
    ASSERT_TRUE(p.RemoveProject("a"));
    EXPECT_EQ(p.Order, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(p.RemoveProject("a").error().message(), "project \"a\" not found");
    EXPECT_EQ(p.UpdateProject("zz", Project{}).error().message(), "project \"zz\" not found");

    // Order is cleared, then "a" is added back and Order is cleared again, so the map holds a, b
    // and c with an empty Order. Listing then falls back to name order.
    p.Order.clear();
    ASSERT_TRUE(p.AddProject("a", Project{}));
    p.Order.clear();
    EXPECT_EQ(names(p.ListProjectsOrdered()), (std::vector<std::string>{"a", "b", "c"}));
    // A hand-edited Order is followed as written: an unknown name is skipped and a repeated name
    // is listed each time.
    p.Order = {"a", "ghost", "a"};
    EXPECT_EQ(names(p.ListProjectsOrdered()), (std::vector<std::string>{"a", "a"}));
    ASSERT_TRUE(p.RemoveProject("a"));
    EXPECT_EQ(p.Order, (std::vector<std::string>{"ghost", "a"})) << "only the first occurrence goes";
}

// std::get<0> of a Find result is the project name and std::get<2> is the found flag.
TEST(Projects, LookupsAndCopies) {
    Projects p;
    Project proj{"owner/repo", "/mnt/x", "/src/x/.ruvo", {"default", "work"}};
    ASSERT_TRUE(p.AddProject("x", proj));
    ASSERT_TRUE(p.AddProject("y", Project{"owner/other", "", "/src/y/.ruvo"}));
    auto [copy, found] = p.GetProject("x");
    ASSERT_TRUE(found);
    // GetProject hands back a copy, so changing it leaves the stored project as it was.
    copy.Repository = "changed";
    EXPECT_EQ(p.GetProject("x").first.Repository, "owner/repo");
    EXPECT_EQ(std::get<0>(p.FindByRepository("owner/repo")), "x");
    // Repository lookup is an exact, case-sensitive string match.
    EXPECT_FALSE(std::get<2>(p.FindByRepository("Owner/Repo")));
    EXPECT_EQ(std::get<0>(p.FindBySymlink("/src/y/.ruvo")), "y");
    // Symlink lookup compares strings as given; "./" is not normalised away.
    EXPECT_FALSE(std::get<2>(p.FindBySymlink("/src/y/./.ruvo")));
    EXPECT_EQ(p.FindByProfiles("work"), (std::vector<std::string>{"x"}));
    // An empty profile name matches no project.
    EXPECT_TRUE(p.FindByProfiles("").empty());
    EXPECT_TRUE(p.GetProject("y").first.GetEffectiveProfiles().empty());
    EXPECT_EQ(p.Count(), 2u);
}

TEST(Projects, FileRoundTripAndErrors) {
    TempHome home;
    // A missing projects file loads as an empty set, not an error.
    auto empty = LoadProjects();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Count(), 0u);

    Projects p;
    Project proj{"o/r", "/m/demo", "/src/demo/.ruvo", {"default"}, true};
    // Polling with only enabled=false set writes just that field, as the expected YAML shows.
    proj.Polling = PollingConfig{false, {}, {}};
    ASSERT_TRUE(p.AddProject("demo", proj));
    ASSERT_TRUE(SaveProjects(p));
    // Unlike profiles, the projects file is written with mode 0644.
    EXPECT_EQ(Mode(ProjectsPath()), 0644u);
    EXPECT_EQ(*util::ReadFile(ProjectsPath()),
              "projects:\n    demo:\n        repository: o/r\n        realPath: /m/demo\n"
              "        symlink: /src/demo/.ruvo\n        profiles:\n            - default\n"
              "        unknown_profile: true\n        polling:\n            enabled: false\norder:\n    - demo\n");
    auto back = LoadProjects();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetProject("demo").first, proj);
    EXPECT_EQ(back->Order, p.Order);

    // Malformed files give the decoder's error and are left as they were.
    const char* broken[] = {"projects: [\n", "projects: 3\n", "projects:\n    demo: [1]\n", "order: {a: 1}\n"};
    for (const char* text : broken) {
        ASSERT_TRUE(util::WriteFile(ProjectsPath(), text, 0644));
        EXPECT_FALSE(LoadProjects()) << text;
        // Failed loads never rewrite the file on disk.
        EXPECT_EQ(*util::ReadFile(ProjectsPath()), text);
    }
    ASSERT_TRUE(util::WriteFile(ProfilesPath(), "profiles: [a]\n", 0600));
    EXPECT_FALSE(LoadProfiles());

    // With no home, both load and save fail with the path step named in the message.
    ScopedEnv h("HOME", "");
    ScopedEnv r("RUVO_HOME", std::nullopt);
    EXPECT_EQ(LoadProjects().error().message(), "failed to determine projects path: home directory not found");
    EXPECT_EQ(SaveProfiles({}).error().message(), "failed to determine profiles path: home directory not found");
}

// Linux paths and names are bytes: whatever a record holds must come back
// byte for byte, and every file a save writes must load.
TEST(Projects, AnyBytesInNamesAndPathsRoundTrip) {
    TempHome home;
    const std::string latin1 = "caf\xe9";                           // not UTF-8
    const std::string longName(2000, 'n');                          // too long for an implicit key
    const std::string longQuoted = "#" + std::string(1030, 'q');    // needs quotes, and too long
    const std::string longBinary = std::string(900, 'b') + "\xff";  // binary, and too long
    Projects p;
    for (const std::string& name : {latin1, longName, longQuoted, longBinary}) {
        // The name goes into every text field, so each field has to carry the odd bytes.
        Project proj{"o/r" + name, "/m/" + name, "/src/" + name + "/.ruvo", {name, "default"}, false};
        ASSERT_TRUE(p.AddProject(name, proj));
    }
    ASSERT_TRUE(SaveProjects(p));
    auto back = LoadProjects();
    ASSERT_TRUE(back) << back.error().message() << "\n" << *util::ReadFile(ProjectsPath());
    EXPECT_EQ(back->ProjectMap, p.ProjectMap);
    EXPECT_EQ(back->Order, p.Order);
    // Lookups match the raw bytes read back from the file.
    EXPECT_EQ(std::get<0>(back->FindBySymlink("/src/" + latin1 + "/.ruvo")), latin1);

    ProfilesConfig cfg;
    cfg.DefaultProfile = longBinary;
    // The token literal is split because a hex escape takes every hex digit that follows: written
    // as one piece, the "e" would join the \x80 escape.
    cfg.SetProfile(longName, Profile{"github",
                                     {"token",
                                      "tok\x80"
                                      "en",
                                      "", ""},
                                     latin1});
    cfg.SetProfile(longBinary, Profile{});
    ASSERT_TRUE(SaveProfiles(cfg));
    auto profiles = LoadProfiles();
    ASSERT_TRUE(profiles) << profiles.error().message();
    EXPECT_EQ(profiles->Profiles, cfg.Profiles);
    EXPECT_EQ(profiles->DefaultProfile, longBinary);
}

// Files written by other tools may hold text fields in the base64 form,
// also for keys and list items and folded over several lines.
TEST(Projects, LoaderAcceptsBinaryText) {
    TempHome home;
    ASSERT_TRUE(util::MakeDirs(home.base(), 0755));
    // Binary text appears in a key, in plain values, in a block scalar split over two lines and in
    // an order item, while symlink stays plain text.
    ASSERT_TRUE(util::WriteFile(ProjectsPath(),
                                "projects:\n"
                                "    !!binary Y2Fm6Q==:\n"             // caf\xe9
                                "        repository: !!binary by9y\n"  // o/r
                                "        realPath: !!binary |\n"
                                "            L20v\n"
                                "            ZGVtbw==\n"  // /m/demo
                                "        symlink: /s\n"
                                "order:\n"
                                "    - !!binary Y2Fm6Q==\n",
                                0644));
    auto p = LoadProjects();
    ASSERT_TRUE(p) << p.error().message();
    auto [proj, found] = p->GetProject("caf\xe9");
    ASSERT_TRUE(found);
    EXPECT_EQ(proj.Repository, "o/r");
    EXPECT_EQ(proj.RealPath, "/m/demo");
    EXPECT_EQ(p->Order, std::vector<std::string>{"caf\xe9"});
}

// Further working trees of a project: a list that round-trips, that files
// without it load as before, and that the symlink lookups see.
TEST(Projects, ExtraSymlinksRoundTripAndAreFound) {
    Projects p;
    Project project{"octo/w", "/m/w", "/src/w/.ruvo", {"default"}};
    project.ExtraSymlinks = {"/src/w-wt/.ruvo", "/src/w2/.ruvo"};
    ASSERT_TRUE(p.AddProject("w", project));
    const std::string yaml = EncodeProjects(p);
    // extra_symlinks is written right after symlink and before profiles, as a list.
    EXPECT_NE(yaml.find("        symlink: /src/w/.ruvo\n        extra_symlinks:\n            - /src/w-wt/.ruvo\n"
                        "            - /src/w2/.ruvo\n        profiles:\n"),
              std::string::npos)
        << yaml;
    ruvo::testing::TempDir dir;
    ASSERT_TRUE(SaveProjectsTo(p, dir / "projects.yaml"));
    auto loaded = LoadProjectsFrom(dir / "projects.yaml");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetProject("w").first, project);
    // AllSymlinks lists the primary symlink first, then the extras in their stored order.
    EXPECT_EQ(project.AllSymlinks(), (std::vector<std::string>{"/src/w/.ruvo", "/src/w-wt/.ruvo", "/src/w2/.ruvo"}));
    EXPECT_EQ(std::get<0>(loaded->FindByAnySymlink("/src/w2/.ruvo")), "w");
    // FindBySymlink looks only at the primary symlink, and FindByAnySymlink finds nothing for an
    // empty path.
    EXPECT_FALSE(std::get<2>(loaded->FindBySymlink("/src/w2/.ruvo")));
    EXPECT_FALSE(std::get<2>(loaded->FindByAnySymlink("")));

    project.ExtraSymlinks.clear();
    ASSERT_TRUE(p.UpdateProject("w", project));
    // An empty extras list is left out of the YAML entirely.
    EXPECT_EQ(EncodeProjects(p).find("extra_symlinks"), std::string::npos);
}

// Turns any loader's Result into a plain Status, keeping only the error, so the three loaders fit
// one std::function<Status()> field.
template <typename T>
Status Loaded(const Result<T>& r) {
    if (!r) return Fail(r.error());
    return Ok();
}

// A !!binary value that is not base64 (a garbled hand edit, a sync tool
// that mangled a line) is refused with a message naming the file and line,
// by each of the three files' loaders, whatever its bytes.
TEST(ConfigFiles, BinaryTextThatIsNotBase64IsRefused) {
    TempHome home;
    ASSERT_TRUE(util::MakeDirs(home.base(), 0700));
    // The value the fuzz target found crashing the old decoder: two bytes
    // outside the alphabet in the token of an ordinary profiles file.
    const std::string found =
        "dG\xcb\x8d"
        "6Q==";
    struct File {
        std::string Kind;
        std::string Path;
        std::function<Status()> Load;
        std::string Before;  // the text up to the value, which ends it
        int Line;
    };
    const File files[] = {
        {"settings file", ConfigPath(), [] { return Loaded(LoadConfig()); }, "log_level: debug\nlog_file: ", 2},
        {"profiles file", ProfilesPath(), [] { return Loaded(LoadProfiles()); },
         "default_profile: default\nprofiles:\n    default:\n        provider: github\n        credentials:\n"
         "            auth_method: token\n            token: ",
         7},
        {"projects file", ProjectsPath(), [] { return Loaded(LoadProjects()); },
         "projects:\n    x:\n        repository: ", 3},
    };
    const std::string values[] = {
        found,
        "a*b",
        "YQ",        // no padding
        "YQ=",       // too short
        "Y===",      // too much padding
        "YQ==YQ==",  // padding inside
        "YR==",      // bits past the last byte
        "\xff\xfe\xfd\xfc",
        "|\n                YWJj\n                Z\x80==",  // a block scalar
    };
    for (const auto& f : files) {
        for (const auto& v : values) {
            // Every file gets each bad value after a !!binary tag at the same spot, so only the
            // value differs between runs.
            ASSERT_TRUE(util::WriteFile(f.Path, f.Before + "!!binary " + v + "\n", 0600));
            auto st = f.Load();
            ASSERT_FALSE(st) << f.Path << " " << v;
            // The message is kind, path and line, then the key prefix "log_file: ", which only the
            // settings loader adds, then the shared decode error.
            EXPECT_EQ(st.error().message(), f.Kind + " " + f.Path + ", line " + std::to_string(f.Line) + ": " +
                                                (f.Kind == "settings file" ? "log_file: " : "") +
                                                "cannot decode !!binary into string: invalid base64")
                << v;
        }
        // The same file with the value written well loads.
        ASSERT_TRUE(util::WriteFile(f.Path, f.Before + "!!binary dG9r6Q==\n", 0600));
        EXPECT_TRUE(f.Load()) << f.Path;
        // Each file is removed after its round so the next file's checks start from a home without
        // it.
        std::filesystem::remove(f.Path);
    }
}

}  // namespace
}  // namespace ruvo::config
