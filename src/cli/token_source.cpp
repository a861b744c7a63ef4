/*
 * Obtains a GitHub token from the one source the TokenFlags name, checks it by asking a UserLookup
 * for its login, and returns the credentials a profile should record. For --with-token, one line
 * is read from the command's input, with echo turned off when that input is the process's
 * terminal. The env and command sources delegate to github::EnvCredentials and
 * TokenCommandCredentials. The advice text for builds whose device flow has no OAuth client ID
 * also lives here.
 */
#include "cli/token_source.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "cli/prompt.hpp"
#include "github/credentials.hpp"
#include "github/endpoints.hpp"
#include "github/user.hpp"
#include "util/context.hpp"

namespace ruvo::cli {

namespace {

// Turns the terminal's echo off for its lifetime.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        // If the descriptor is no terminal or its settings cannot be read, active_ stays false and
        // the destructor restores nothing.
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH discards any unread input when the mode changes, both here and when restoring.
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// The token typed at a terminal (not echoed) or the first line of piped
// input. A last line without a line feed counts.
Result<std::string> ReadToken(Command& cmd) {
    // Echo is changed only when the command reads the real std::cin and it is a terminal; any
    // other input is read without a prompt.
    const bool terminal = &cmd.In() == &std::cin && ::isatty(STDIN_FILENO) == 1;
    InputLine line;
    if (terminal) {
        cmd.Out() << "Paste your GitHub token (input is hidden): ";
        // Scoped to this block, so echo returns as soon as the line has been read.
        EchoOff quiet(STDIN_FILENO);
        line = ReadInputLine(cmd);
    } else {
        line = ReadInputLine(cmd);
    }
    // The user's Enter was not echoed, so a newline ends the prompt line.
    if (terminal) cmd.Out() << "\n";
    if (line.Nothing) return Fail(Wrap("failed to read token", Error(line.Failure)));
    std::string token = TrimSpace(line.Text);
    // A blank or whitespace-only line is rejected instead of becoming an empty token.
    if (token.empty()) return Fail("no token given on standard input");
    return token;
}

}  // namespace

void TokenFlags::Register(Command& cmd) {
    cmd.BoolFlag("with-token", 0, "Read a GitHub personal access token from standard input", &WithToken);
    cmd.StringFlag("token-env", 0, "Take the GitHub token from this environment variable when needed", &TokenEnv);
    cmd.StringFlag("token-command", 0, "Run this shell command to get the GitHub token when needed", &TokenCommand);
    cmd.MarkFlagsMutuallyExclusive({"with-token", "token-env", "token-command"});
}

UserLookup DefaultUserLookup() {
    return [](const std::string& token) { return github::GetGitHubUsername(util::Context::Background(), token); };
}

Result<BroughtToken> ObtainToken(Command& cmd, const TokenFlags& flags, const UserLookup& lookup) {
    BroughtToken out;
    std::string token;
    const util::Context ctx = util::Context::Background();
    if (flags.WithToken) {
        auto read = ReadToken(cmd);
        if (!read) return Fail(read.error());
        token = std::move(*read);
        // Only this source puts the token itself into the credentials; the env and command sources
        // record just the variable name or the command.
        out.Credentials = {"token", token, "", ""};
    } else if (!flags.TokenEnv.empty()) {
        auto got = github::EnvCredentials(flags.TokenEnv).GetToken(ctx);
        if (!got) return Fail(got.error());
        token = std::move(*got);
        out.Credentials = {"env", "", "", flags.TokenEnv};
    } else if (!flags.TokenCommand.empty()) {
        auto got = github::TokenCommandCredentials(flags.TokenCommand).GetToken(ctx);
        if (!got) return Fail(got.error());
        token = std::move(*got);
        out.Credentials = {"token_command", "", flags.TokenCommand, ""};
    } else {
        return Fail("no token source given");
    }
    // A null lookup falls back to DefaultUserLookup; the check runs for every source, so a
    // rejected token fails here.
    auto login = (lookup ? lookup : DefaultUserLookup())(token);
    if (!login) return Fail(Wrap("failed to verify token", login.error()));
    out.Login = std::move(*login);
    return out;
}

// An empty client ID means the device flow cannot run.
bool DeviceFlowConfigured() { return !github::OAuthClientID().empty(); }

std::string NoClientIDAdvice(const std::string& command) {
    // {0} is replaced at every occurrence, so all three examples name the same command.
    return fmt::format(
        "this build of ruvo has no OAuth client ID for GitHub's device flow; use a personal access token instead:\n"
        "  ruvo {0} --with-token < token.txt      (or paste it when asked; it is not shown)\n"
        "  ruvo {0} --token-env GITHUB_TOKEN       (read from the variable whenever needed)\n"
        "  ruvo {0} --token-command 'gh auth token'\n"
        "or set RUVO_OAUTH_CLIENT_ID to the client ID of your GitHub OAuth app",
        command);
}

}  // namespace ruvo::cli
