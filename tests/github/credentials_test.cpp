/*
 * Tests how credentials are made from a profile and how each kind gets its token.
 * GetCredentialsForProfile picks a kind by the exact auth method name and refuses a profile that
 * lacks the field that kind needs. The token, env and token_command kinds each report their own
 * errors from GetToken. The token command runs through a shell on every call and is killed,
 * together with what it started, when its context is cancelled. ProfileDiagnoser::ValidateProfile
 * gives exactly one result per profile, and the Ended helper reads /proc to tell whether a process
 * has finished.
 */
#include "github/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "config/token_store.hpp"
#include "github/device_flow.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::github {
namespace {

using ruvo::testing::ScopedEnv;
using ruvo::testing::TempDir;

// Fills only Credentials, in the order method, token, command, env_var; every other Profile member
// keeps its default, which is why the diagnoser cases can build whole profiles with this helper.
config::Profile ProfileWith(std::string method, std::string token = "", std::string command = "",
                            std::string env_var = "") {
    config::Profile p;
    p.Credentials = {std::move(method), std::move(token), std::move(command), std::move(env_var)};
    return p;
}

// Turns a Result into one string so that a single EXPECT_EQ covers both outcomes. A token "ghp_x"
// becomes "<ok: ghp_x>", and a failure becomes its bare message.
std::string ErrorOf(const Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

TEST(GetCredentialsForProfile, ChoosesTheKindByExactMethodName) {
    // The store sits at a path that does not exist, yet every valid case below must still succeed,
    // so making credentials of any kind must not need a usable store.
    auto store = std::shared_ptr<core::TokenStore>(config::NewCoreFileTokenStore("/nonexistent"));
    struct Case {
        config::Profile Profile;
        std::string Error;  // empty: credentials are made
    } cases[] = {
        {ProfileWith("env", "", "", "GH_TOKEN"), ""},
        {ProfileWith("env"), "env_var is required for auth_method 'env'"},
        {ProfileWith("token", "ghp_x"), ""},
        {ProfileWith("token"), "token is required for auth_method 'token'"},
        {ProfileWith("token_command", "", "echo x"), ""},
        {ProfileWith("token_command"), "token_command is required for auth_method 'token_command'"},
        {ProfileWith("device_flow"), ""},
        {ProfileWith("Token", "ghp_x"), "unknown auth method: Token"},
        {ProfileWith(""), "unknown auth method: "},
        {ProfileWith("oauth"), "unknown auth method: oauth"},
    };
    // The table shows that matching is case-sensitive ("Token" is unknown) and that an empty
    // method is reported as unknown, whereas ValidateProfile reports it as not set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Profile.Credentials.AuthMethod);
        auto creds = GetCredentialsForProfile("work", store, c.Profile);
        if (c.Error.empty()) {
            EXPECT_TRUE(creds) << creds.error().message();
        } else {
            ASSERT_FALSE(creds);
            EXPECT_EQ(creds.error().message(), c.Error);
        }
    }
    // Success alone does not prove the kind, so the device_flow result is cast to
    // DeviceFlowCredentials. dynamic_cast yields null for any other type. The -> dereference
    // relies on the loop above having shown that this profile succeeds.
    auto* df = dynamic_cast<DeviceFlowCredentials*>(
        GetCredentialsForProfile("work", store, ProfileWith("device_flow"))->get());
    EXPECT_NE(df, nullptr);
}

TEST(GetCredentialsForProfile, DeviceFlowRefusesNamesThatAreNotOnePathSegment) {
    // The name becomes the token store entry's file name.
    TempDir dir;
    auto store = std::shared_ptr<core::TokenStore>(config::NewCoreFileTokenStore(dir / ".secrets"));
    // Each of these is not a single file name: empty, the current directory, the parent, a path
    // that climbs out of the store, and a nested path.
    for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
        auto creds = GetCredentialsForProfile(name, store, ProfileWith("device_flow"));
        ASSERT_FALSE(creds) << name;
        // rfind(prefix, 0) == 0 is a starts-with test, so only the fixed prefix of the message is
        // pinned and the quoted name after it may vary.
        EXPECT_EQ(creds.error().message().rfind("invalid profile name ", 0), 0u) << creds.error().message();
    }
    // The other kinds do not use the name.
    EXPECT_TRUE(GetCredentialsForProfile("a/b", store, ProfileWith("token", "ghp_x")));
}

TEST(SimpleCredentials, TokensAndTheirErrors) {
    // Three variables cover the cases set, set but empty, and not set at all; std::nullopt asks
    // ScopedEnv for the unset one.
    ScopedEnv set("RUVO_TEST_TOKEN", "ghp_from_env");
    ScopedEnv empty("RUVO_TEST_EMPTY", "");
    ScopedEnv unset("RUVO_TEST_UNSET", std::nullopt);
    const auto bg = util::Context::Background();
    EXPECT_EQ(ErrorOf(TokenCredentials("ghp_x").GetToken(bg)), "<ok: ghp_x>");
    EXPECT_EQ(ErrorOf(TokenCredentials("").GetToken(bg)), "token is empty");
    EXPECT_EQ(ErrorOf(EnvCredentials("RUVO_TEST_TOKEN").GetToken(bg)), "<ok: ghp_from_env>");
    EXPECT_EQ(ErrorOf(EnvCredentials("").GetToken(bg)), "env_var is empty");
    // An empty variable and a missing one give the same message, so callers cannot and need not
    // tell them apart.
    EXPECT_EQ(ErrorOf(EnvCredentials("RUVO_TEST_EMPTY").GetToken(bg)),
              "environment variable RUVO_TEST_EMPTY is not set or empty");
    EXPECT_EQ(ErrorOf(EnvCredentials("RUVO_TEST_UNSET").GetToken(bg)),
              "environment variable RUVO_TEST_UNSET is not set or empty");
    EXPECT_EQ(ErrorOf(TokenCommandCredentials("").GetToken(bg)), "token_command is empty");
    // The variable is read at the time of the call.
    EnvCredentials later("RUVO_TEST_LATER");
    ScopedEnv now_set("RUVO_TEST_LATER", "ghp_later");
    EXPECT_EQ(ErrorOf(later.GetToken(bg)), "<ok: ghp_later>");
    // Refresh succeeds for all three simple kinds whatever they hold, even for the command false,
    // which exits non-zero when run.
    EXPECT_TRUE(TokenCredentials("x").Refresh(bg));
    EXPECT_TRUE(EnvCredentials("X").Refresh(bg));
    EXPECT_TRUE(TokenCommandCredentials("false").Refresh(bg));
}

TEST(TokenCommandCredentials, OutputTrimmedAndFailuresNeverQuoteIt) {
    struct Case {
        const char* Command;
        std::string Want;
    } cases[] = {
        {"echo ghp_line", "<ok: ghp_line>"},
        {"printf '  \\t ghp_padded \\n\\n'", "<ok: ghp_padded>"},
        {"printf 'one\\ntwo\\n'", "<ok: one\ntwo>"},
        {"printf '  \\n\\t '", "token command returned empty output"},
        {"true", "token command returned empty output"},
        // Neither the output nor standard error may reach the message: both
        // may hold the secret.
        {"echo ghp_leaked; echo ghp_stderr >&2; exit 1", "token command failed: exit status 1"},
        {"exit 7", "token command failed: exit status 7"},
        {"echo ghp_only_out; echo noise >&2", "<ok: ghp_only_out>"},
        {"kill -9 $$", "token command failed: signal: Killed"},
        // No standard input: a command that reads it sees end of file.
        {"read x; echo \"got:$x\"", "<ok: got:>"},
    };
    // The table pins these rules. Surrounding spaces, tabs and blank lines are trimmed, but an
    // inner newline stays. Output that is empty or only whitespace is an error. A non-zero exit
    // reports only its status, while a signal is reported by name (kill -9 $$ makes the shell kill
    // itself). Standard error is ignored when the command succeeds. A read from standard input
    // sees end of file, so $x stays empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Command);
        EXPECT_EQ(ErrorOf(TokenCommandCredentials(c.Command).GetToken(util::Context::Background())), c.Want);
    }
}

TEST(TokenCommandCredentials, RunsAnewOnEveryCallWithTheCallersEnvironment) {
    TempDir dir;
    ScopedEnv var("RUVO_TEST_SECRET_PART", "ghp");
    // Each run appends one line to this file, and wc -l then prints how many runs there have been,
    // so the n-th call yields the suffix _n.
    const std::string counter = dir / "count";
    // The "ghp" half of the token comes from a variable set only in this test process, so the
    // command can only produce it if it inherits the caller's environment.
    TokenCommandCredentials creds("echo x >> '" + counter + "'; echo \"${RUVO_TEST_SECRET_PART}_$(wc -l < '" + counter +
                                  "')\"");
    // Two calls give ghp_1 and then ghp_2, so the command runs again on each call and no token is
    // cached.
    EXPECT_EQ(ErrorOf(creds.GetToken(util::Context::Background())), "<ok: ghp_1>");
    EXPECT_EQ(ErrorOf(creds.GetToken(util::Context::Background())), "<ok: ghp_2>");
}

// True once `pid` is gone (or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
    // Polls up to 200 times at 10 ms intervals, about two seconds, before giving up.
    for (int i = 0; i < 200; ++i) {
        auto stat = util::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // If the stat file can no longer be read, the process no longer exists.
        if (!stat) return true;
        // In /proc/<pid>/stat the state letter comes two characters after the last ')'. The search
        // starts from the end because the command name inside the parentheses may itself contain
        // ')'.
        const size_t paren = stat->rfind(')');
        // State Z is a zombie: the process has died but its parent has not reaped it yet. That
        // counts as ended.
        if (paren != std::string::npos && stat->substr(paren + 2, 1) == "Z") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The process was still alive after about two seconds.
    return false;
}

TEST(TokenCommandCredentials, CancellingKillsTheCommandAndWhatItStarted) {
    TempDir dir;
    const std::string pid_file = dir / "pid";
    // The shell starts sleep in the background, writes its pid to the file and waits for it, so
    // the pid checked later belongs to the grandchild and not to the shell. "late" is printed only
    // if the wait returns.
    TokenCommandCredentials creds("sleep 30 & echo $! > '" + pid_file + "'; wait; echo late");
    auto ctx = util::Context::Background().WithCancel();
    // Waits up to five seconds for the pid file, so the cancel usually comes once the background
    // sleep exists, and then cancels in any case. std::jthread joins when it leaves scope.
    std::jthread canceller([ctx, pid_file] {
        for (int i = 0; i < 500 && !util::ReadFile(pid_file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ctx.Cancel();
    });
    auto token = creds.GetToken(ctx);
    ASSERT_FALSE(token);
    // The error must both match ErrCancelled and keep the "token command failed: " prefix that the
    // other failures use.
    EXPECT_TRUE(token.error().Is(ErrCancelled)) << token.error().message();
    EXPECT_EQ(token.error().message().rfind("token command failed: ", 0), 0u) << token.error().message();
    auto pid = util::ReadFile(pid_file);
    ASSERT_TRUE(pid);
    // Killing only the shell would leave the background sleep running for 30 s; this checks that
    // the sleep is gone too.
    EXPECT_TRUE(Ended(std::stoi(*pid))) << "the command's child still runs";
}

TEST(ProfileDiagnoser, ValidateProfileGivesExactlyOneResult) {
    // The hints list the methods in this order, and the same text ends both auth_method messages.
    const std::string methods = "device_flow, token, token_command, env";
    struct Case {
        config::Profile Profile;
        core::DiagnosticResult Want;
    } cases[] = {
        {ProfileWith(""),
         {false, "auth_method", "auth_method is not set",
          "Set auth_method in the profile. Valid methods: " + methods + "."}},
        {ProfileWith("Token", "ghp_x"),
         {false, "auth_method", "unknown auth_method \"Token\"", "Valid methods: " + methods + "."}},
        {ProfileWith("token"),
         {false, "token", "token field is empty for auth_method 'token'", "Set the token field in the profile."}},
        {ProfileWith("token_command"),
         {false, "token_command", "token_command field is empty for auth_method 'token_command'",
          "Set the token_command field in the profile."}},
        {ProfileWith("env"),
         {false, "env_var", "env_var field is empty for auth_method 'env'", "Set the env_var field in the profile."}},
        {ProfileWith("device_flow"), {true, "auth_method", "", ""}},
        {ProfileWith("token", "ghp_x"), {true, "auth_method", "", ""}},
        // Fields of other methods do not matter; neither do provider and user.
        {ProfileWith("env", "ghp_x", "", "GH"), {true, "auth_method", "", ""}},
        {config::Profile{"gitlab", {"token_command", "", "pass gh", ""}, "someone"}, {true, "auth_method", "", ""}},
    };
    // Each profile gives exactly one result. Every valid profile gives {true, "auth_method", "",
    // ""}, whatever its provider, its user or the fields of other methods hold. An unknown method
    // is quoted in double quotes, and a missing field is named after the method that needs it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Profile.Credentials.AuthMethod);
        auto got = ProfileDiagnoser().ValidateProfile(c.Profile);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.Want);
    }
}

}  // namespace
}  // namespace ruvo::github
