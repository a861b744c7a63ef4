// `ruvo status`: one line per registered project saying what its sync is
// doing, from the running daemon's per-project state, in every listing
// format. Exit status 1 when a project's sync is failing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "ipc/client.hpp"
#include "ipc/message.hpp"
#include "output/formatter.hpp"
#include "util/time.hpp"

namespace ruvo::cli {

// Options of `status`; empty members mean the defaults.
struct StatusCmdOptions {
    std::string ProjectsPath;                       // empty: ProjectsPath()
    std::string SocketPath;                         // empty: DefaultSocketPath()
    std::shared_ptr<ipc::IPCExecutor> IPCExecutor;  // empty: a client for the socket
    std::function<util::Time()> Now;                // empty: util::Time::Now
};

std::unique_ptr<Command> newStatusCmd(std::shared_ptr<StatusCmdOptions> options);

// Prints the report; fails with the silent "sync failing" when a project is
// failing, with "daemon is not running: ..." when no daemon answers.
Status runStatus(Command& cmd, const StatusCmdOptions& options, const std::string& format);

// `t` as people read it against `now`: "12 s ago", "2 min ago", "3 h ago",
// "2 d ago", "in 4 min", "now"; `never` for the zero time.
std::string FormatRelative(const util::Time& t, const util::Time& now, const std::string& never = "never");

// The number of projects the daemon reports and how many of them fail.
struct SyncSummary {
    int64_t Projects = 0;
    int64_t Failing = 0;
};
SyncSummary SummariseSync(const std::vector<ipc::ProjectSyncStatus>& projects);

}  // namespace ruvo::cli
