// What `ruvo daemon start` runs: builds the daemon from the configuration
// files (settings, log destination, IPC server, projects and profiles, shadow
// store, project mappings, tree, filesystem, mount manager, mount attempts)
// and runs it on the calling thread until it stops.
#pragma once

#include <string>

#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::daemon {

struct RunnerOptions {
    std::string configPath;  // empty: the standard settings file
    std::string socketPath;  // empty: DefaultSocketPath()
    bool debug = false;      // debug-level logging whatever the settings say
};

// Errors: "failed to load config: ...", "failed to open log file: ...",
// "failed to determine socket path: home directory not found", "failed to
// load projects: ...", "failed to load profiles: ...", "failed to determine
// ruvo home directory", "failed to build project mappings: ...", or what the
// daemon's Run returns.
Status defaultDaemonRunner(const util::Context& ctx, const RunnerOptions& options);

}  // namespace ruvo::daemon
