// `ruvo test-auth`: runs the device-flow authorisation once with debug
// output and reports whether it worked. It reads and writes no token store
// and never prints the token. It is reached before the command tree is built,
// so it has no help entry and no initialisation check.
#pragma once

#include <iosfwd>

#include "github/device_flow.hpp"

namespace ruvo::cli {

struct TestAuthOptions {
    // The flow's settings; empty members mean the defaults (the configured
    // client identifier, libcurl, GitHub's endpoints, the system clock).
    github::DeviceFlowOptions Flow;
    std::shared_ptr<github::UserPrompter> Prompter;  // empty: the default prompter, browser on
};

// Returns the process exit status: 0 when authorisation succeeded, 1 when it
// failed ("<date> <time> Authentication failed: <error>" on `err`).
int runTestAuth(std::ostream& out, std::ostream& err, const TestAuthOptions* options);

}  // namespace ruvo::cli
