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
    // HOME and RUVO_HOME point into the temporary directory, so the binary never reads or writes
    // the real user's configuration. `input` becomes standard input.
    testing::ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv = {RuvoBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, input, {{"HOME", home_.path()}, {"RUVO_HOME", home_.path() + "/.ruvo"}});
    }
    // Creates .ruvo with three empty configuration files. With these present, `config` runs
    // without the initialisation prompt, as ConfigSetsAndGroupErrorExitsOne shows.
    void Initialise() {
        ASSERT_TRUE(util::MakeDirs(home_.path() + "/.ruvo", 0755));
        for (const char* f : {"config.yaml", "profiles.yaml", "projects.yaml"}) {
            ASSERT_TRUE(util::WriteFile(home_.path() + "/.ruvo/" + f, "", 0644));
        }
    }
    TempDir home_;
};

// Both spellings must print identical text: a first line giving the version, then a line starting
// "commit: ", three newline-terminated lines in all.
TEST_F(CliE2E, VersionExitsZeroWithoutPromptOnFreshHome) {
    auto a = Run({"version"});
    auto b = Run({"--version"});
    EXPECT_EQ(a.Status, 0);
    EXPECT_EQ(b.Status, 0);
    EXPECT_EQ(a.Out, b.Out);
    EXPECT_EQ(a.Out.rfind("ruvo version 1.1.0\ncommit: ", 0), 0u) << a.Out;
    EXPECT_EQ(std::count(a.Out.begin(), a.Out.end(), '\n'), 3);
}

// The prompt goes to standard output with no trailing newline, and the refusal goes to standard
// error with exit 1. The second run passes no input, so end of file is treated like "n".
TEST_F(CliE2E, PromptDeclinedExitsOneAndDoesNotRunTheCommand) {
    auto r = Run({"config"}, "n\n");
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Out, "ruvo is not initialized. Run 'ruvo init' to set up? [y/N]: ");
    EXPECT_EQ(r.Err, "Error: ruvo is not initialized. Run 'ruvo init' first\n");
    r = Run({"config"});  // standard input at end of file
    EXPECT_EQ(r.Status, 1);
}

// "key=value" sets a value and "key" alone prints it. Passing two mutually exclusive output flags
// exits 1, and the error lists the flags sorted ("csv" before "json").
TEST_F(CliE2E, ConfigSetsAndGroupErrorExitsOne) {
    Initialise();
    EXPECT_EQ(Run({"config", "memory_limit=512MB"}).Status, 0);
    auto r = Run({"config", "memory_limit"});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, "512MB\n");
    r = Run({"config", "--json", "--csv"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("[csv json] were all set"), std::string::npos) << r.Err;
}

// Each case sources the generated script in a fresh bash, fills COMP_WORDS with the typed words,
// points COMP_CWORD at the last one, calls _ruvo_complete and prints COMPREPLY joined by spaces.
// "--csv" matches both flags that begin with it, and an unknown command completes nothing, which
// prints an empty line.
TEST_F(CliE2E, BashCompletionCompletesCommandsAndFlags) {
    auto script = Run({"completion", "bash"});
    ASSERT_EQ(script.Status, 0) << script.Err;
    ASSERT_TRUE(util::WriteFile(home_.path() + "/ruvo.bash", script.Out, 0644));
    struct Case {
        const char* Words;  // COMP_WORDS, the last one being completed
        const char* Want;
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
        const std::string cmd = "source " + home_.path() + "/ruvo.bash; COMP_WORDS=(" + c.Words +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ruvo_complete; echo \"${COMPREPLY[*]}\"";
        auto r = RunProcess({"bash", "-c", cmd});
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, std::string(c.Want) + "\n") << c.Words;
    }
}

TEST_F(CliE2E, ZshAndFishScriptsAreGenerated) {
    auto zsh = Run({"completion", "zsh"});
    EXPECT_EQ(zsh.Status, 0);
    EXPECT_EQ(zsh.Out.rfind("#compdef ruvo\n", 0), 0u);
    EXPECT_NE(zsh.Out.find("'config:Manage ruvo configuration'"), std::string::npos);
    auto fish = Run({"completion", "fish"});
    EXPECT_EQ(fish.Status, 0);
    EXPECT_NE(fish.Out.find("-a 'config' -d 'Manage ruvo configuration'"), std::string::npos) << fish.Out;
    // The bash script is valid shell.
    auto bash = Run({"completion", "bash"});
    ASSERT_TRUE(util::WriteFile(home_.path() + "/c.bash", bash.Out, 0644));
    // bash -n only parses the script without running it, so a syntax error shows up as a non-zero
    // status.
    EXPECT_EQ(RunProcess({"bash", "-n", home_.path() + "/c.bash"}).Status, 0);
}

}  // namespace
}  // namespace ruvo
