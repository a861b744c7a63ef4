/*
 * Runs one GitHub device-flow authorisation in debug mode as a stand-alone test. It fills in the
 * default output stream and client ID, prints a banner and calls GetTokenDataWithContext. It then
 * reports success on out or a timestamped failure on err, returning the exit status instead of
 * exiting. The token data obtained is discarded.
 */
#include "cli/test_auth.hpp"

#include <ctime>
#include <ostream>

#include "github/endpoints.hpp"

namespace ruvo::cli {

namespace {

// "2006/01/02 15:04:05 " in local time, the prefix of a fatal message.
std::string TimestampPrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    // The 32-byte buffer holds the 20 characters this pattern gives for a four-digit year.
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
}

}  // namespace

int runTestAuth(std::ostream& out, std::ostream& err, const TestAuthOptions* options) {
    TestAuthOptions opts = options ? *options : TestAuthOptions{};
    // The flow writes to out unless told otherwise, so its prompts share the banner's stream.
    if (opts.Flow.Out == nullptr) opts.Flow.Out = &out;
    const std::string client_id = opts.Flow.ClientID.empty() ? github::OAuthClientID() : opts.Flow.ClientID;

    out << "=== Device Flow Authentication Test ===\n";
    out << "Client ID: " << client_id << "\n\n";
    out.flush();

    github::DeviceFlowAuth auth(github::DeviceFlowAuth::Options{opts.Flow, opts.Prompter, /*Debug=*/true});
    auto data = auth.GetTokenDataWithContext(util::Context::Background());
    if (!data) {
        // Flushing out first keeps the flow's output ahead of the error when both go to one
        // terminal.
        out.flush();
        err << TimestampPrefix() << "Authentication failed: " << data.error().message() << "\n";
        err.flush();
        return 1;
    }
    out << "\n=== Authentication Successful ===\n\nNote: Token is not persisted. This is a test command.\n";
    out.flush();
    return 0;
}

}  // namespace ruvo::cli
