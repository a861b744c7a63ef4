// The built executable driven as a user runs it.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo {
namespace {

using testing::RunProcess;
using testing::RuvoBinary;
using testing::TempDir;

class CliE2E : public ::testing::Test {
protected:
    testing::ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, input, {{"HOME", home_.path()}, {"RUVO_HOME", home_.path() + "/.ruvo"}});
    }
    void Initialise() {
        ASSERT_TRUE(util::MakeDirs(home_.path() + "/.ruvo", 0755));
        for (const char* f : {"config.yaml", "profiles.yaml", "projects.yaml"}) {
            ASSERT_TRUE(util::WriteFile(home_.path() + "/.ruvo/" + f, "", 0644));
        }
    }
    TempDir home_;
};

TEST_F(CliE2E, VersionExitsZeroWithoutPromptOnFreshHome) {
    auto a = Run({"version"});
    auto b = Run({"--version"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out.rfind("ruvo version 1.1.0\ncommit: ", 0), 0u) << a.out;
    EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), 3);
}

TEST_F(CliE2E, PromptDeclinedExitsOneAndDoesNotRunTheCommand) {
    auto r = Run({"config"}, "n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ruvo is not initialized. Run 'ruvo init' to set up? [y/N]: ");
    EXPECT_EQ(r.err, "Error: ruvo is not initialized. Run 'ruvo init' first\n");
    r = Run({"config"});  // standard input at end of file
    EXPECT_EQ(r.status, 1);
}

TEST_F(CliE2E, ConfigSetsAndGroupErrorExitsOne) {
    Initialise();
    EXPECT_EQ(Run({"config", "memory_limit=512MB"}).status, 0);
    auto r = Run({"config", "memory_limit"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "512MB\n");
    r = Run({"config", "--json", "--csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[csv json] were all set"), std::string::npos) << r.err;
}

TEST_F(CliE2E, BashCompletionCompletesCommandsAndFlags) {
    auto script = Run({"completion", "bash"});
    ASSERT_EQ(script.status, 0) << script.err;
    ASSERT_TRUE(util::WriteFile(home_.path() + "/ruvo.bash", script.out, 0644));
    struct Case {
        const char* words;  // COMP_WORDS, the last one being completed
        const char* want;
    };
    const Case cases[] = {
        {"ruvo con", "config"},
        {"ruvo completion b", "bash"},
        {"ruvo config --js", "--json"},
        {"ruvo config --csv", "--csv --csv-with-header"},
        {"ruvo --vers", "--version"},
        {"ruvo nosuch --j", ""},
    };
    for (const auto& c : cases) {
        const std::string cmd = "source " + home_.path() + "/ruvo.bash; COMP_WORDS=(" + c.words +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ruvo_complete; echo \"${COMPREPLY[*]}\"";
        auto r = RunProcess({"bash", "-c", cmd});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.want) + "\n") << c.words;
    }
}

TEST_F(CliE2E, ZshAndFishScriptsAreGenerated) {
    auto zsh = Run({"completion", "zsh"});
    EXPECT_EQ(zsh.status, 0);
    EXPECT_EQ(zsh.out.rfind("#compdef ruvo\n", 0), 0u);
    EXPECT_NE(zsh.out.find("'config:Manage ruvo configuration'"), std::string::npos);
    auto fish = Run({"completion", "fish"});
    EXPECT_EQ(fish.status, 0);
    EXPECT_NE(fish.out.find("-a 'config' -d 'Manage ruvo configuration'"), std::string::npos) << fish.out;
    // The bash script is valid shell.
    auto bash = Run({"completion", "bash"});
    ASSERT_TRUE(util::WriteFile(home_.path() + "/c.bash", bash.out, 0644));
    EXPECT_EQ(RunProcess({"bash", "-n", home_.path() + "/c.bash"}).status, 0);
}

}  // namespace
}  // namespace ruvo
