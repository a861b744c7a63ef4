// The tree of projects and profiles built from the configuration, and the
// `.ruvo` links, over a real shadow store in a temporary directory.
#include "daemon/project_mappings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "github/issue.hpp"
#include "store/shadow_store.hpp"
#include "support/temp_dir.hpp"

namespace ruvo::daemon {
namespace {

using ruvo::testing::TempDir;

// Sets the process-wide logger to a captured one for the test's life.
class CapturedDefaultLog {
public:
    // The members are built in declaration order, so Sink and Logger already exist when the body
    // installs Logger; the logger that was the default is kept in old_ so the destructor can put
    // it back. Two of these alive at once must be destroyed in reverse order, or an inner one
    // would restore a logger that is already gone.
    CapturedDefaultLog() : old_(logging::Default()) { logging::SetDefault(Logger); }
    ~CapturedDefaultLog() { logging::SetDefault(old_); }
    std::string Text() const { return Sink->Contents(); }
    // A plain substring search over everything captured so far, so a fragment matches wherever it
    // appears, including inside a longer record.
    bool Has(std::string_view text) const { return Text().find(text) != std::string::npos; }

    std::shared_ptr<logging::StringSink> Sink = std::make_shared<logging::StringSink>();
    logging::Logger Logger{Sink, logging::Level::Debug};

private:
    logging::Logger old_;
};

TEST(ParseRepositoryTest, SplitsAtTheFirstSlash) {
    struct Case {
        std::string Text, Owner, Repo;  // empty owner: an error
    };
    // Only the first slash splits: "acme/widgets/extra" gives owner acme and repo "widgets/extra".
    // A missing slash, an empty repo ("acme/"), an empty owner ("/widgets") and empty input must
    // all fail with the same message, which quotes the input as given.
    const Case cases[] = {
        {"acme/widgets", "acme", "widgets"},
        {"acme/widgets/extra", "acme", "widgets/extra"},
        {"acme", "", ""},
        {"acme/", "", ""},
        {"/widgets", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto r = parseRepository(c.Text);
        if (c.Owner.empty()) {
            ASSERT_FALSE(r.has_value()) << c.Text;
            EXPECT_EQ(r.error().message(), "invalid repository format: \"" + c.Text + "\"");
        } else {
            ASSERT_TRUE(r.has_value()) << c.Text;
            EXPECT_EQ(r->first, c.Owner);
            EXPECT_EQ(r->second, c.Repo);
        }
    }
}

// Each test gets a fresh temporary directory and shadow store. The profiles are default and work,
// both on the github provider, and blank, whose empty provider exercises the skip path.
class BuildProjectMappingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shadowDir_ = dir_.path() + "/shadow";
        store_ = std::make_shared<store::ShadowStore>(shadowDir_);
        profiles_.DefaultProfile = "default";
        profiles_.Profiles["default"].Provider = "github";
        profiles_.Profiles["work"].Provider = "github";
        profiles_.Profiles["blank"].Provider = "";
    }
    // The project is added to the map and its name is also appended to Order by hand. An ASSERT
    // inside this void helper returns only from the helper, so the calling test carries on after a
    // failure here.
    void AddProject(const std::string& name, const std::string& repository, std::vector<std::string> profiles) {
        config::Project p;
        p.Repository = repository;
        p.Profiles = std::move(profiles);
        ASSERT_TRUE(projects_.AddProject(name, p));
        projects_.Order.push_back(name);
    }
    // Stores one encoded issue file under provider github, kind issues, keyed by the number as a
    // string. The fixed timestamps keep the file content the same on every run. The state string
    // decides which state directory the rebuilt index lists it under ("open" ends up in
    // issues/open).
    void StoreIssue(const std::string& owner, const std::string& repo, int number, const std::string& state) {
        github::Issue issue;
        issue.Number = number;
        issue.Title = "issue " + std::to_string(number);
        issue.State = state;
        issue.CreatedAt = *util::ParseRFC3339("2026-01-01T10:00:00Z");
        issue.UpdatedAt = issue.CreatedAt;
        auto file = github::NewGitHubIssueItemFile(issue, {}, "");
        ASSERT_TRUE(
            store_->SetItem("github", owner, repo, "issues", std::to_string(number), github::EncodeItemFile(file, 2)));
    }
    // The names the mapping lists in a state directory.
    static std::vector<std::string> Listed(const fuse::ProfileMapping& m, const std::string& dir) {
        // An error from ListChildren yields an empty list, so a missing state directory and an
        // empty one compare the same; AStoredIndexIsLoadedNotRebuilt relies on this for
        // issues/open.
        std::vector<std::string> names;
        auto entries = m.PathResolver->ListChildren(dir);
        if (entries) {
            for (const auto& e : *entries) names.push_back(e.Name);
        }
        return names;
    }

    TempDir dir_;
    std::string shadowDir_;
    std::shared_ptr<store::ShadowStore> store_;
    config::ProfilesConfig profiles_;
    config::Projects projects_;
};

// Profile directories are named after the provider for the default profile ("github") and
// provider-profile for any other ("github-work"), so web gets two entries while its unknown
// profile "missing" is dropped. A project left with no usable profile (ghost, blank) does not
// appear in the tree at all.
TEST_F(BuildProjectMappingsTest, ProfilesBecomeDirectoriesOverOneIndexPerRepository) {
    CapturedDefaultLog log;
    StoreIssue("acme", "widgets", 1, "open");
    AddProject("web", "acme/widgets", {"default", "work", "missing"});
    AddProject("web-copy", "acme/widgets", {"default"});
    AddProject("ghost", "not a repository", {"missing"});  // never parsed
    AddProject("blank", "acme/blank", {"blank"});

    auto m = buildProjectMappings(projects_, profiles_, store_, shadowDir_);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    // Only web and web-copy survive: ghost has no known profile and blank's only profile has no
    // provider.
    ASSERT_EQ(m->Projects.size(), 2u);
    const auto& web = m->Projects.at("web").Profiles;
    ASSERT_EQ(web.size(), 2u);
    ASSERT_TRUE(web.contains("github"));
    ASSERT_TRUE(web.contains("github-work"));
    const auto& copy = m->Projects.at("web-copy").Profiles;
    ASSERT_TRUE(copy.contains("github"));
    EXPECT_FALSE(m->Projects.contains("ghost"));
    EXPECT_FALSE(m->Projects.contains("blank"));
    EXPECT_TRUE(log.Has("level=WARN msg=\"profile has empty provider, skipping\" profile=blank"));

    // One index, rebuilt from the store, behind every directory of the repository.
    ASSERT_EQ(m->PathIndexes.size(), 1u);
    // The index key is provider/owner/repo, so web and web-copy, which name the same repository,
    // share the one entry.
    ASSERT_TRUE(m->PathIndexes.contains("github/acme/widgets"));
    EXPECT_TRUE(log.Has("msg=\"rebuilding path index from store\" provider=github owner=acme repo=widgets"));
    for (const auto* pm : {&web.at("github"), &web.at("github-work"), &copy.at("github")}) {
        EXPECT_EQ(Listed(*pm, "issues/open"), std::vector<std::string>{"1.md"});
    }
    // Moving item "1" in the shared index changes what all three directories list, which shows
    // they hold the same index object and not separate copies.
    m->PathIndexes.at("github/acme/widgets")->Update("1", "issues/closed");
    for (const auto* pm : {&web.at("github"), &web.at("github-work"), &copy.at("github")}) {
        EXPECT_EQ(Listed(*pm, "issues/closed"), std::vector<std::string>{"1.md"});
    }
}

// The saved index claims issue 2 is closed while the stored item says open. The listing follows
// the file, and no rebuild record appears, so the file was loaded instead of being rebuilt from
// the items.
TEST_F(BuildProjectMappingsTest, AStoredIndexIsLoadedNotRebuilt) {
    CapturedDefaultLog log;
    StoreIssue("acme", "gadgets", 2, "open");
    const std::string file = shadowDir_ + "/github/acme/gadgets/.path-index.json";
    // This runs after StoreIssue because the ofstream cannot write unless github/acme/gadgets
    // already exists.
    std::ofstream(file) << R"({"issues/closed":["2"]})";
    AddProject("gadgets", "acme/gadgets", {"default"});
    auto m = buildProjectMappings(projects_, profiles_, store_, shadowDir_);
    ASSERT_TRUE(m.has_value());
    const auto& pm = m->Projects.at("gadgets").Profiles.at("github");
    EXPECT_EQ(Listed(pm, "issues/closed"), std::vector<std::string>{"2.md"});
    EXPECT_TRUE(Listed(pm, "issues/open").empty());
    EXPECT_FALSE(log.Has("rebuilding path index"));
}

// Unlike ghost in the first test, "bad" names a profile that exists, so its repository is parsed.
// The failure fails the whole build, even though "good" was valid, and the message is prefixed
// with the project name.
TEST_F(BuildProjectMappingsTest, AMalformedRepositoryFailsTheBuild) {
    CapturedDefaultLog log;
    AddProject("good", "acme/widgets", {"default"});
    AddProject("bad", "acme", {"work"});
    auto m = buildProjectMappings(projects_, profiles_, store_, shadowDir_);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "project \"bad\": invalid repository format: \"acme\"");
}

// Every state the link path can be in when links are (re)made after a mount.
TEST(CreateProjectSymlinksTest, EveryLinkState) {
    TempDir dir;
    const std::string d = dir.path();
    // The links may dangle: only the link text is compared, and the target is never followed.
    const std::string mount = d + "/mnt/proj";  // need not exist
    // These are the states found before the call: a link already at the mount, a link elsewhere, a
    // dangling link, a regular file, a directory, and a regular file "notdir" used as a parent so
    // that stat below it fails.
    ASSERT_EQ(::symlink(mount.c_str(), (d + "/ours").c_str()), 0);
    ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), (d + "/foreign").c_str()), 0);
    ASSERT_EQ(::symlink((d + "/gone").c_str(), (d + "/dangling").c_str()), 0);
    std::ofstream(d + "/file") << "keep me";
    ASSERT_EQ(::mkdir((d + "/dir").c_str(), 0755), 0);
    std::ofstream(d + "/notdir") << "x";

    struct Case {
        std::string Name, Link;
        std::string Target;     // what the path reads as afterwards; empty: not a link
        std::string Log;        // the record for this project; empty: none
        std::string Real = "";  // the project's RealPath; empty: the mount, "-": none
    };
    // Expected outcomes: "ours" is left alone without a log record; foreign and dangling links are
    // replaced; a file or directory is kept and a warning is logged; a missing parent makes
    // creation fail; a path under a regular file fails at stat; an empty Symlink or empty RealPath
    // does nothing.
    const std::vector<Case> cases = {
        {"none", d + "/none", mount, "level=INFO msg=\"symlink created\" project=none"},
        {"ours", d + "/ours", mount, ""},
        {"foreign", d + "/foreign", mount, "level=INFO msg=\"symlink created\" project=foreign"},
        {"dangling", d + "/dangling", mount, "level=INFO msg=\"symlink created\" project=dangling"},
        {"file", d + "/file", "",
         "level=WARN msg=\"cannot create symlink: path already exists and is not a symlink\" project=file"},
        {"dir", d + "/dir", "",
         "level=WARN msg=\"cannot create symlink: path already exists and is not a symlink\" project=dir"},
        {"no-parent", d + "/missing/.ruvo", "", "level=WARN msg=\"failed to create symlink\" project=no-parent"},
        {"unstatable", d + "/notdir/.ruvo", "", "level=WARN msg=\"failed to stat symlink path\" project=unstatable"},
        {"no-link", "", "", ""},
        {"no-target", d + "/x", "", "", "-"},
    };
    config::Projects projects;
    for (const auto& c : cases) {
        config::Project p;
        p.Repository = "acme/widgets";
        // For example "" becomes the mount, "-" becomes an empty RealPath (the no-target case),
        // and any other value is used unchanged.
        p.RealPath = c.Real.empty() ? mount : c.Real == "-" ? "" : c.Real;
        p.Symlink = c.Link;
        ASSERT_TRUE(projects.AddProject(c.Name, p));
        projects.Order.push_back(c.Name);
    }

    auto sink = std::make_shared<logging::StringSink>();
    createProjectSymlinks(projects, logging::Logger(sink, logging::Level::Debug));
    const std::string logs = sink->Contents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::error_code ec;
        if (c.Target.empty()) {
            EXPECT_FALSE(std::filesystem::is_symlink(c.Link, ec));
        } else {
            EXPECT_EQ(std::filesystem::read_symlink(c.Link, ec).string(), c.Target);
        }
        if (c.Log.empty()) {
            EXPECT_EQ(logs.find("project=" + c.Name + " "), std::string::npos) << logs;
        } else {
            EXPECT_NE(logs.find(c.Log), std::string::npos) << logs;
        }
    }
    // The regular file still holds its original text, so it was neither replaced nor truncated.
    std::ifstream kept(d + "/file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    // The no-target project created nothing at its link path.
    EXPECT_FALSE(std::filesystem::exists(d + "/x"));
}

}  // namespace
}  // namespace ruvo::daemon
