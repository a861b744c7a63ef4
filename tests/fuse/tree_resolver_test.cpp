/*
 * Tests the path layer of the mounted filesystem. ParsePath splits a slash path into a level plus
 * project, profile and remainder. TreeResolver answers the root and project levels itself from a
 * ProjectMap, and hands anything at or below a profile to that profile's tree. The fixture puts
 * two issue files into one FakeTree, which only widgets/github uses, so every lookup below that
 * profile reads those two files. SetProjects is checked to replace the whole map, not merge into
 * it.
 */
#include "fuse/tree_resolver.hpp"

#include <gtest/gtest.h>

#include "fuse/fakes.hpp"

namespace ruvo::fuse {
namespace {

using testing::FakeTree;

TEST(ParsePathTest, Levels) {
    struct Case {
        std::string Path;
        PathLevel Level;
        std::string Project, Profile, Rest;
    };
    // Repeated slashes at the ends collapse, as in "//widgets//". An empty segment between two
    // names, a "." or a ".." anywhere makes the whole path invalid, and an invalid path leaves all
    // three fields empty.
    const Case cases[] = {
        {"", PathLevel::PathRoot, "", "", ""},
        {"/", PathLevel::PathRoot, "", "", ""},
        {"///", PathLevel::PathRoot, "", "", ""},
        {"//widgets//", PathLevel::PathProject, "widgets", "", ""},
        {"/widgets/github", PathLevel::PathProfile, "widgets", "github", ""},
        {"/widgets/github-work/", PathLevel::PathProfile, "widgets", "github-work", ""},
        {"/widgets/github/issues/open/42.md", PathLevel::PathInside, "widgets", "github", "issues/open/42.md"},
        {"/widgets/github/issues", PathLevel::PathInside, "widgets", "github", "issues"},
        {"/widgets//github", PathLevel::PathInvalid, "", "", ""},
        {"/widgets/./github", PathLevel::PathInvalid, "", "", ""},
        {"/widgets/github/issues/../x", PathLevel::PathInvalid, "", "", ""},
        {"/..", PathLevel::PathInvalid, "", "", ""},
    };
    for (const auto& c : cases) {
        // Labels any failed expectation below with the path of the case that produced it.
        SCOPED_TRACE(c.Path);
        const ParsedPath p = ParsePath(c.Path);
        EXPECT_EQ(p.Level, c.Level);
        EXPECT_EQ(p.Project, c.Project);
        EXPECT_EQ(p.Profile, c.Profile);
        EXPECT_EQ(p.Rest, c.Rest);
    }
}

class TreeResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "# Forty-two\n" is 12 bytes, the Size the delegation test expects. The explicit time
        // lets that test see the tree's own mod time passed through unchanged.
        tree_->SetFile("issues/open/42.md", "# Forty-two\n", util::Time::FromUnix(1700000123, 5));
        // The second file gives issues two subdirectories, open and closed, so the open listing
        // below must hold 42.md alone.
        tree_->SetFile("issues/closed/7.md", "# Seven\n");
    }
    // Builds three projects, inserted as widgets, beta, alpha, so the root listing test can check
    // sorting. Only widgets/github reaches tree_; every other profile is an empty FakeTree.
    ProjectMap twoProjects() {
        ProjectMap m;
        m["widgets"].Profiles["github"] = ProfileMapping{tree_};
        m["widgets"].Profiles["github-work"] = ProfileMapping{std::make_shared<FakeTree>()};
        m["beta"].Profiles["github"] = ProfileMapping{std::make_shared<FakeTree>()};
        m["alpha"].Profiles["github"] = ProfileMapping{std::make_shared<FakeTree>()};
        return m;
    }
    std::shared_ptr<FakeTree> tree_ = std::make_shared<FakeTree>();
};

std::vector<std::string> names(const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Name);
    return out;
}

TEST_F(TreeResolverTest, ListsProjectsAndProviderDirectoriesSorted) {
    TreeResolver r(twoProjects());
    auto root = r.ListChildren("/");
    ASSERT_TRUE(root) << root.error().message();
    // Alphabetical, not the insertion order used in twoProjects.
    EXPECT_EQ(names(*root), (std::vector<std::string>{"alpha", "beta", "widgets"}));
    // Project directories are synthetic: zero size and a zero mod time.
    for (const auto& e : *root) {
        EXPECT_EQ(e.Type, NodeDir);
        EXPECT_EQ(e.Size, 0);
        EXPECT_TRUE(e.ModTime.IsZero());
    }
    auto profiles = r.ListChildren("/widgets");
    ASSERT_TRUE(profiles);
    EXPECT_EQ(names(*profiles), (std::vector<std::string>{"github", "github-work"}));

    // With no projects, the root still lists successfully, just with no entries.
    TreeResolver empty;
    auto none = empty.ListChildren("/");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(TreeResolverTest, DelegatesBelowProviderDirectory) {
    TreeResolver r(twoProjects());
    auto top = r.ListChildren("/widgets/github");
    ASSERT_TRUE(top);
    // The profile's root listing comes from the tree, which holds only the issues directory.
    ASSERT_EQ(names(*top), std::vector<std::string>{"issues"});
    EXPECT_EQ((*top)[0].Type, NodeDir);

    auto open = r.ListChildren("/widgets/github/issues/open");
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].Name, "42.md");
    EXPECT_EQ((*open)[0].Type, NodeFile);
    EXPECT_EQ((*open)[0].Size, 12);

    auto file = r.Resolve("/widgets/github/issues/open/42.md");
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->Type, NodeFile);
    EXPECT_EQ(file->Content, "# Forty-two\n");
    EXPECT_EQ(file->Size, 12);
    EXPECT_EQ(file->ModTime, util::Time::FromUnix(1700000123, 5));

    auto dir = r.Resolve("/widgets/github/issues");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->Type, NodeDir);
    // A directory resolves with no content. Only files carry bytes.
    EXPECT_TRUE(dir->Content.empty());
}

TEST_F(TreeResolverTest, NotFoundAndErrorsPassThrough) {
    // Reads of this one path fail in the fake with an error that is not not-found, checked at the
    // end.
    tree_->FailOn("issues/open/13.md");
    TreeResolver r(twoProjects());
    // Each level can miss: an unknown project, an unknown profile, a path under an unknown
    // profile, or a path missing in the tree. Invalid paths also report not-found rather than a
    // separate error.
    for (const char* p : {"/nothing-here", "/widgets/gitlab", "/widgets/gitlab/issues", "/widgets/github/pulls",
                          "/widgets//github", "/widgets/./github/issues"}) {
        SCOPED_TRACE(p);
        auto n = r.Resolve(p);
        ASSERT_FALSE(n);
        EXPECT_TRUE(n.error().Is(ErrNotFound));
    }
    // Listing follows the same rule, including the ".." path, which ParsePath marks invalid.
    for (const char* p : {"/nothing-here", "/widgets/gitlab", "/widgets/github/pulls", "/a/../b"}) {
        SCOPED_TRACE(p);
        auto l = r.ListChildren(p);
        ASSERT_FALSE(l);
        EXPECT_TRUE(l.error().Is(ErrNotFound));
    }
    auto failed = r.Resolve("/widgets/github/issues/open/13.md");
    ASSERT_FALSE(failed);
    // The tree's own failure reaches the caller with its message unchanged and without the
    // not-found mark.
    EXPECT_EQ(failed.error().message(), "store read failed");
    EXPECT_FALSE(failed.error().Is(ErrNotFound));
    // The resolver's own not-found error keeps its context.
    auto wrapped = r.Resolve("/widgets/github/issues/open/99.md");
    ASSERT_FALSE(wrapped);
    // The resolver's not-found names the path relative to the profile, not the mounted path.
    EXPECT_EQ(wrapped.error().message(), "resolve issues/open/99.md: not found");
}

TEST_F(TreeResolverTest, SetProjectsSwapsTheWholeTree) {
    TreeResolver r(twoProjects());
    ASSERT_TRUE(r.Resolve("/widgets"));
    ProjectMap next;
    next["gadgets"].Profiles["github"] = ProfileMapping{tree_};
    // After the swap, widgets is gone entirely, and the new project reads the same tree_ as
    // before.
    r.SetProjects(std::move(next));
    auto gone = r.Resolve("/widgets");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(ErrNotFound));
    EXPECT_TRUE(r.Resolve("/gadgets/github/issues/open/42.md"));
}

}  // namespace
}  // namespace ruvo::fuse
