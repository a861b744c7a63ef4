/*
 * Checks the generated rules section and how it is written into seven tools' instruction files.
 * The content is one block between begin and end markers. replaceMarkerSection swaps only the
 * first begin marker that is followed by an end marker, keeping everything around it and leaving
 * text without such a pair unchanged. Dedicated-mode tools get their own file, created, updated
 * inside the markers, or overwritten only on request with its mode kept. Append-mode tools share a
 * file that gets the section after one empty line or in place of an existing section, and failures
 * name the path.
 */
#include "rules/rules.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::rules {
namespace {

using ruvo::testing::TempDir;

const std::string kNew = "<!-- ruvo:begin -->\nNEW\n<!-- ruvo:end -->\n";

// Returns only the permission bits, or 0 when stat fails.
mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A missing or unreadable file reads as "<missing>", so the expectation fails with visible text
// instead of throwing.
std::string Read(const std::string& path) { return util::ReadFile(path).value_or("<missing>"); }

TEST(RulesContent, IsOneMarkedSectionThatTellsHowToSearch) {
    const std::string text(rulesContent);
    EXPECT_TRUE(text.starts_with("<!-- ruvo:begin -->\n# ruvo - GitHub Issues as Local Files\n"));
    EXPECT_TRUE(text.ends_with("\n<!-- ruvo:end -->\n"));
    // The begin marker appears only at offset 0.
    EXPECT_EQ(text.find(kBeginMarker, 1), std::string::npos);
    // The end marker appears once, right before the final line feed.
    EXPECT_EQ(text.find(kEndMarker), text.size() - kEndMarker.size() - 1);
    for (const char* heading : {"\n## .ruvo/ Directory\n", "\n### Directory Structure\n", "\n### Issue File Format\n",
                                "\n### Index File (.index.json)\n", "\n### How to Use\n", "\n### Important Notes\n"}) {
        EXPECT_NE(text.find(heading), std::string::npos) << heading;
    }
    // A search from the tree's root never enters the hidden link: the
    // directory must be named.
    EXPECT_NE(text.find("`rg PATTERN .ruvo/`"), std::string::npos);
    EXPECT_NE(text.find("`grep -r PATTERN .ruvo/`"), std::string::npos);
    // Replacing the section with itself changes nothing.
    EXPECT_EQ(replaceMarkerSection("intro\n" + text + "outro\n", text), "intro\n" + text + "outro\n");
}

TEST(Registry, SevenToolsInOrder) {
    std::vector<std::string> ids;
    for (const auto& t : Registry()) ids.push_back(t.ID);
    EXPECT_EQ(
        ids, (std::vector<std::string>{"claude-code", "copilot", "cursor", "windsurf", "cline", "aider", "agents-md"}));
    ASSERT_NE(FindByID("aider"), nullptr);
    EXPECT_EQ(FindByID("aider")->Path, "CONVENTIONS.md");
    EXPECT_EQ(FindByID("aider")->Mode, WriteMode::Append);
    EXPECT_EQ(FindByID("cline")->Mode, WriteMode::Dedicated);
    // Lookup is case-sensitive, and an empty ID matches no tool.
    EXPECT_EQ(FindByID("Aider"), nullptr);
    EXPECT_EQ(FindByID(""), nullptr);
}

TEST(ReplaceMarkerSection, ReplacesOnlyTheFirstCompleteSection) {
    struct Case {
        const char* Name;
        std::string Existing;
        std::string Want;
    };
    const std::string b(kBeginMarker), e(kEndMarker);
    const Case cases[] = {
        {"surrounding text kept", "top\n" + b + "\nold\n" + e + "\nbottom\n", "top\n" + kNew + "bottom\n"},
        {"no line feed after end", "top\n" + b + "old" + e + "bottom", "top\n" + kNew + "bottom"},
        {"only the first section", b + "1" + e + "\n" + b + "2" + e + "\n", kNew + b + "2" + e + "\n"},
        {"no begin marker", "top\n" + e + "\n", "top\n" + e + "\n"},
        {"no end marker", "top\n" + b + "\nold\n", "top\n" + b + "\nold\n"},
        {"end only before begin", e + "\nmid\n" + b + "\n", e + "\nmid\n" + b + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceMarkerSection(c.Existing, kNew), c.Want) << c.Name;
    // HasMarkers needs both markers but not their order.
    EXPECT_TRUE(HasMarkers(e + b));
    EXPECT_FALSE(HasMarkers(b));
}

TEST(WriteDedicated, CreatesUpdatesAndOverwritesOnlyWhenAllowed) {
    TempDir dir;
    const Tool& tool = *FindByID("claude-code");
    const std::string path = dir / ".claude/rules/ruvo.md";

    auto created = WriteDedicated(dir.path(), kNew, false, tool);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->Outcome, Outcome::Created);
    EXPECT_EQ(created->FilePath, path);
    EXPECT_EQ(Read(path), kNew);
    // A new file gets 0644 and the directories created for it get 0755.
    EXPECT_EQ(Mode(path), 0644u);
    EXPECT_EQ(Mode(dir / ".claude/rules"), 0755u);

    // The mode is set to 0600 so the update below can show that it is kept.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(util::WriteFile(path, "mine\n" + kNew + "also mine\n", 0600));
    const std::string newer = std::string(kBeginMarker) + "\nNEWER\n" + std::string(kEndMarker) + "\n";
    auto updated = WriteDedicated(dir.path(), newer, false, tool);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->Outcome, Outcome::Updated);
    EXPECT_EQ(Read(path), "mine\n" + newer + "also mine\n");
    EXPECT_EQ(Mode(path), 0600u);

    // A file without markers is reported as Exists and left alone unless overwrite is true.
    ASSERT_TRUE(util::WriteFile(path, "hand-written\n", 0600));
    auto kept = WriteDedicated(dir.path(), kNew, false, tool);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Outcome, Outcome::Exists);
    EXPECT_EQ(Read(path), "hand-written\n");
    auto overwritten = WriteRules(dir.path(), kNew, false, tool);
    EXPECT_EQ(overwritten.value().Outcome, Outcome::Exists) << "WriteRules never overwrites by itself";
    overwritten = WriteDedicated(dir.path(), kNew, true, tool);
    ASSERT_TRUE(overwritten);
    EXPECT_EQ(overwritten->Outcome, Outcome::Overwritten);
    EXPECT_EQ(Read(path), kNew);
    EXPECT_EQ(Mode(path), 0600u);
}

TEST(WriteAppend, SeparatesFromExistingTextByOneEmptyLine) {
    TempDir dir;
    const Tool& tool = *FindByID("agents-md");
    const std::string path = dir / "AGENTS.md";
    struct Case {
        std::string Before;
        std::string After;
        rules::Outcome Outcome;
    };
    const std::string b(kBeginMarker);
    // Existing text is separated by exactly one empty line: none, one or two trailing line feeds
    // all end as two, while three are kept. An empty file gets the bare section, and a lone begin
    // marker does not count. Any begin and end pair counts as a section to update, even in reverse
    // order, in which case the text stays as it was.
    const Case cases[] = {
        {"Intro", "Intro\n\n" + kNew, Outcome::Appended},
        {"Intro\n", "Intro\n\n" + kNew, Outcome::Appended},
        {"Intro\n\n", "Intro\n\n" + kNew, Outcome::Appended},
        {"Intro\n\n\n", "Intro\n\n\n" + kNew, Outcome::Appended},
        {"", kNew, Outcome::Appended},
        {"Intro\n" + b + "\n", "Intro\n" + b + "\n\n" + kNew, Outcome::Appended},  // begin without end
        {"Intro\n\n" + b + "\nold\n<!-- ruvo:end -->\nOutro", "Intro\n\n" + kNew + "Outro", Outcome::Updated},
        {"<!-- ruvo:end -->\n" + b + "\n", "<!-- ruvo:end -->\n" + b + "\n", Outcome::Updated},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(util::WriteFile(path, c.Before, 0644));
        auto r = WriteRules(dir.path(), kNew, false, tool);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->Outcome, c.Outcome) << Quote(c.Before);
        EXPECT_EQ(Read(path), c.After) << Quote(c.Before);
    }

    // A shared file linked under two names stays linked.
    std::filesystem::remove(path);
    ASSERT_TRUE(util::WriteFile(dir / "CLAUDE.md", "Shared\n", 0644));
    // AGENTS.md becomes a relative link to CLAUDE.md; the write goes through the link and keeps it
    // as a link.
    std::filesystem::create_symlink("CLAUDE.md", path);
    ASSERT_TRUE(WriteRules(dir.path(), kNew, false, tool));
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(Read(dir / "CLAUDE.md"), "Shared\n\n" + kNew);

    std::filesystem::remove(path);
    // A missing file is created by WriteAppend and reported as Created, not Appended.
    auto created = WriteAppend(dir.path(), kNew, tool);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Outcome, Outcome::Created);
    EXPECT_EQ(Read(path), kNew);
}

TEST(WriteRules, ErrorsNameTheFile) {
    TempDir dir;
    // The instruction file is a directory: it cannot be read.
    std::filesystem::create_directories(dir / "CONVENTIONS.md");
    auto unreadable = WriteRules(dir.path(), kNew, false, *FindByID("aider"));
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message().starts_with("failed to read " + dir / "CONVENTIONS.md" + ": "))
        << unreadable.error().message();
    // A file where its directory should be.
    ASSERT_TRUE(util::WriteFile(dir / ".clinerules", "", 0644));
    auto blocked = WriteRules(dir.path(), kNew, false, *FindByID("cline"));
    ASSERT_FALSE(blocked);
    // cline's file lives under .clinerules, so reading fails once a plain file sits at that name.
    EXPECT_TRUE(blocked.error().message().starts_with("failed to read " + dir / ".clinerules/ruvo.md: "))
        << blocked.error().message();
    // A dangling link at .windsurf makes creating its rules directory fail.
    std::filesystem::create_symlink(dir / "nowhere/deeper", dir / ".windsurf");
    auto nodir = WriteRules(dir.path(), kNew, false, *FindByID("windsurf"));
    ASSERT_FALSE(nodir);
    EXPECT_TRUE(nodir.error().message().starts_with("failed to create directory " + dir / ".windsurf/rules: "))
        << nodir.error().message();
}

}  // namespace
}  // namespace ruvo::rules
