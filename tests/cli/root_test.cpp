/*
 * Tests the root command end to end through RunCli, each test in a fresh TempHome, so the home
 * counts as not initialised until a test writes the three YAML files. The tests cover version
 * output, the set-up prompt that most commands show first, which commands skip that check, the
 * exact wording of argument and flag errors, and help text. RunCli takes optional stdin text,
 * which answers the prompt, and returns OK together with the captured stdout (Out) and stderr
 * (Err).
 */
#include "cli/root.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "cli/cli_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::cli {
namespace {

using ruvo::testing::RunCli;
using ruvo::testing::ScopedEnv;
using ruvo::testing::TempHome;

// kPrompt is the whole of stdout, with no trailing newline, when a command stops before set-up.
// kNotInitialized is the whole of stderr when the answer is anything but yes.
constexpr const char* kPrompt = "ruvo is not initialized. Run 'ruvo init' to set up? [y/N]: ";
constexpr const char* kNotInitialized = "Error: ruvo is not initialized. Run 'ruvo init' first\n";

TEST(Root, VersionTextFromEveryEntryAndNoPrompt) {
    TempHome home;  // fresh: not initialised
    // The commit line holds either seven or more lowercase hex digits or the word unknown. The
    // build time is UTC in ISO-8601 form, ending in Z.
    const std::regex text(
        R"(ruvo version \d+\.\d+\.\d+\ncommit: (?:[0-9a-f]{7,}|unknown)\nbuilt: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)");
    EXPECT_TRUE(std::regex_match(versionInfo(), text)) << versionInfo();
    // All three spellings print the same text with an empty stderr, in a home that is not
    // initialised. So version never shows the prompt.
    for (auto args : {std::vector<std::string>{"version"}, {"--version"}, {"-v"}}) {
        auto r = RunCli(args);
        EXPECT_TRUE(r.OK) << args[0];
        EXPECT_EQ(r.Out, versionInfo()) << args[0];
        EXPECT_EQ(r.Err, "");
    }
}

TEST(Root, InitPromptAnswers) {
    TempHome home;
    // A yes starts the setup, whose authorisation may reach nothing but a
    // closed port on 127.0.0.1.
    ScopedEnv web("RUVO_GITHUB_URL", "http://127.0.0.1:1");
    ScopedEnv api("RUVO_GITHUB_API_URL", "http://127.0.0.1:1");
    // The client ID is set so that a yes reaches the authorisation step and fails there, at the
    // closed port.
    ScopedEnv client("RUVO_OAUTH_CLIENT_ID", "Iv1.testclient");
    struct Case {
        const char* Input;
        bool Yes;
    };
    // Empty input (end of file), a blank line and any word other than a yes all count as no. The
    // yes forms cover surrounding spaces, upper case, a missing final newline and CRLF, so the
    // answer is trimmed and matched without regard to case.
    const Case cases[] = {{"", false},   {"\n", false},     {"n\n", false}, {"no\n", false},  {"maybe\n", false},
                          {"y\n", true}, {" YES \n", true}, {"y", true},    {"Yes\r\n", true}};
    for (const auto& c : cases) {
        auto r = RunCli({"config"}, c.Input);
        // Every case fails. A no stops with the not-initialised error, and a yes fails later, at
        // authentication.
        EXPECT_FALSE(r.OK) << Quote(c.Input);
        if (c.Yes) {
            // A yes runs the setup, which fails here at the authorisation.
            EXPECT_EQ(r.Out.rfind(std::string(kPrompt) + "\nInitializing ruvo...\n\n", 0), 0u) << r.Out;
            EXPECT_EQ(r.Err.rfind("Error: authentication failed: ", 0), 0u) << r.Err;
        } else {
            // On a no, stdout is exactly the prompt, so nothing else was printed.
            EXPECT_EQ(r.Out, kPrompt) << Quote(c.Input);
            EXPECT_EQ(r.Err, kNotInitialized) << Quote(c.Input);
        }
    }
}

TEST(Root, InitCheckSkipsHelpCompletionAndAnnotatedCommands) {
    TempHome home;
    // Help, completion for a known shell or for no shell, and --help on any command all succeed in
    // the uninitialised home without showing the prompt.
    for (auto args : {std::vector<std::string>{"help"},
                      {"help", "config"},
                      {"completion", "bash"},
                      {"completion", "zsh"},
                      {"completion"},
                      {"--help"},
                      {"config", "--help"},
                      {"ignore", "--help"}}) {
        auto r = RunCli(args);
        EXPECT_TRUE(r.OK) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(r.Out.find(kPrompt), std::string::npos) << (args.empty() ? "" : args[0]);
    }
    // The command tree is built without running it, so shouldSkipInitCheck can be asked per
    // command: config needs set-up, while version and ignore skip the check.
    auto root = newRootCmdWithOptions(nullptr);
    Command* config = root->FindChild("config");
    ASSERT_NE(config, nullptr);
    EXPECT_FALSE(shouldSkipInitCheck(*config));
    EXPECT_TRUE(shouldSkipInitCheck(*root->FindChild("version")));
    EXPECT_TRUE(shouldSkipInitCheck(*root->FindChild("ignore")));
    // `ruvo` alone registers, which needs the setup first.
    for (auto args : {std::vector<std::string>{}, {"register"}, {"project", "list"}, {"rules", "--print"}}) {
        auto r = RunCli(args);
        EXPECT_FALSE(r.OK);
        EXPECT_EQ(r.Out, kPrompt);
        EXPECT_EQ(r.Err, kNotInitialized);
    }
    // Once the three files exist the check passes silently.
    for (const char* f : {"config.yaml", "profiles.yaml", "projects.yaml"}) {
        ASSERT_TRUE(util::MakeDirs(home.base(), 0755));
        ASSERT_TRUE(util::WriteFile(home.base() + "/" + f, "", 0644));
    }
    auto r = RunCli({"config", "log_level"});
    EXPECT_TRUE(r.OK) << r.Err;
    // An empty config.yaml still yields the default log_level, info.
    EXPECT_EQ(r.Out, "info\n");
}

TEST(Root, ArgumentAndFlagErrors) {
    TempHome home;
    struct Case {
        std::vector<std::string> Args;
        const char* Err;
    };
    // Each message is the whole of stderr, with the "Error: " prefix. In the flag-group cases the
    // names that were set are listed in sorted order: --table --tsv-with-header --json is reported
    // as [json table tsv-with-header].
    const Case cases[] = {
        {{"nosuch"}, "Error: unknown command \"nosuch\" for \"ruvo\"\n"},
        {{"completion", "tcsh"}, "Error: unknown command \"tcsh\" for \"ruvo completion\"\n"},
        {{"config", "a", "b", "c"}, "Error: accepts at most 2 arg(s), received 3\n"},
        {{"config", "--nope"}, "Error: unknown flag: --nope\n"},
        {{"config", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
        // Values the flags cannot take, in our own words.
        {{"config", "--json="}, "Error: invalid value for --json: \"\" (want true or false)\n"},
        {{"config", "--json=foo"}, "Error: invalid value for --json: \"foo\" (want true or false)\n"},
        {{"--help=x"}, "Error: invalid value for --help: \"x\" (want true or false)\n"},
        {{"-h=x"}, "Error: invalid value for -h: \"x\" (want true or false)\n"},
        // After "--" every word is an argument.
        {{"config", "--", "a", "b", "--json"}, "Error: accepts at most 2 arg(s), received 3\n"},
        {{"--", "config"}, "Error: unknown command \"config\" for \"ruvo\"\n"},
        {{"config", "--json", "--csv"},
         "Error: if any flags in the group [table json tsv tsv-with-header csv csv-with-header] are set none of "
         "the others can be; [csv json] were all set\n"},
        {{"config", "--table", "--tsv-with-header", "--json"},
         "Error: if any flags in the group [table json tsv tsv-with-header csv csv-with-header] are set none of "
         "the others can be; [json table tsv-with-header] were all set\n"},
    };
    // Every case fails, stderr must match exactly, and no usage text may follow the error.
    for (const auto& c : cases) {
        auto r = RunCli(c.Args);
        EXPECT_FALSE(r.OK) << c.Args[0];
        EXPECT_EQ(r.Err, c.Err);
        EXPECT_EQ(r.Out.find("Usage:"), std::string::npos) << "usage is silenced on errors";
    }
}

TEST(Root, HelpListsCommandsAndFlags) {
    TempHome home;
    // The help strings are matched as substrings, including their padding, so a change to column
    // alignment breaks this test.
    auto r = RunCli({"--help"});
    ASSERT_TRUE(r.OK);
    for (const char* want :
         {"ruvo is a FUSE filesystem for GitHub issues and projects.", "Usage:\n  ruvo [flags]\n  ruvo [command]",
          "  config      Manage ruvo configuration\n", "  version     Print the version information\n",
          "  -h, --help      help for ruvo\n", "  -v, --version   version for ruvo\n"}) {
        EXPECT_NE(r.Out.find(want), std::string::npos) << want << "\n" << r.Out;
    }
    r = RunCli({"help", "config"});
    // The config usage line shows its optional key and key=value argument forms.
    EXPECT_NE(r.Out.find("Usage:\n  ruvo config [key[=value]] [flags]\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("      --json              Output in JSON format\n"), std::string::npos) << r.Out;
    // An unknown help topic still prints its notice on stdout. Whether that run succeeded is not
    // checked.
    r = RunCli({"help", "nosuch"});
    EXPECT_NE(r.Out.find("Unknown help topic [`nosuch`]"), std::string::npos);
}

}  // namespace
}  // namespace ruvo::cli
