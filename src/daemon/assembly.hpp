// What `ruvo daemon start` runs: builds the daemon from the configuration
// files (settings, log destination, IPC server, projects and profiles, shadow
// store, project mappings, tree, filesystem, mount manager, mount attempts)
// and runs it on the calling thread until it stops.
#pragma once

#include <memory>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/signals.hpp"
#include "fuse/mount_manager.hpp"

#include "util/context.hpp"
#include "util/error.hpp"

namespace ruvo::daemon {

struct RunnerOptions {
    std::string ConfigPath;  // empty: the standard settings file
    std::string SocketPath;  // empty: DefaultSocketPath()
    bool Debug = false;      // debug-level logging whatever the settings say
    // The process's SIGTERM and SIGINT, subscribed by the caller before the
    // start-up so that a signal during it ends it; empty: the daemon
    // subscribes when it starts to run.
    std::shared_ptr<SignalQueue> Signals;
};

// A signal on `options.signals` before the daemon runs ends the start-up
// after the step under way (returning nothing), or ends the process with
// status 1 when that step does not end within a few seconds.
//
// Errors: "failed to load config: ...", "failed to open log file: ...",
// "failed to determine socket path: home directory not found", "failed to
// load projects: ...", "failed to load profiles: ...", "failed to determine
// ruvo home directory", "failed to build project mappings: ...", or what the
// daemon's Run returns.
Status defaultDaemonRunner(const util::Context& ctx, const RunnerOptions& options);

// The mount manager as the daemon's Mounter.
std::shared_ptr<Mounter> NewMountManagerMounter(std::shared_ptr<fuse::MountManager> manager);

}  // namespace ruvo::daemon
