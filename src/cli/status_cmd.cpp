/*
 * Implements `ruvo status` in three steps. It loads the registered projects and asks the daemon
 * over IPC for its status. It merges the daemon's per-project sync records with the registry, then
 * prints one row per project through the formatter the output flags choose. Registered projects
 * the daemon does not report get a made-up record: failing when polling could not be set up,
 * not_polled otherwise. Tables use upper-case headers, spaced state words, relative times and "-",
 * while machine formats keep identifiers, RFC 3339 times and empty cells. Any failing project
 * yields the "sync failing" error, which the Run lambda silences so it only sets the exit status.
 */
#include "cli/status_cmd.hpp"

#include <cctype>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "cli/output_flags.hpp"
#include "config/paths.hpp"
#include "config/projects.hpp"

namespace ruvo::cli {

namespace {

// One spelling shared by the made-up records, the failing count, Detail and SummariseSync.
constexpr std::string_view kFailing = "failing";

// A negative count is shown as "-" in a table and as an empty cell otherwise; zero prints as 0.
std::string Count(int64_t n, bool table) {
    if (n >= 0) return std::to_string(n);
    return table ? "-" : "";
}

std::string TimeCell(const util::Time& t, const util::Time& now, bool table, const std::string& never) {
    if (table) return FormatRelative(t, now, never);
    // Machine formats leave the zero time empty rather than printing a placeholder.
    return t.IsZero() ? std::string() : util::FormatRFC3339(t);
}

// The state as a table shows it: words, not identifiers.
std::string StateWords(const std::string& state) {
    std::string out = state;
    for (char& c : out) {
        if (c == '_') c = ' ';
    }
    return out;
}

std::string Detail(const ipc::ProjectSyncStatus& p, const util::Time& now) {
    // A failing project shows only its last error, even if it is also paused or mid-sync.
    if (p.State == kFailing) return p.LastError;
    // A pause time already past is ignored, so the detail falls through to the progress checks.
    if (!p.PausedUntil.IsZero() && p.PausedUntil > now) {
        // RFC 3339 in local time: the hours and minutes are at 11..15.
        const std::string local = util::FormatRFC3339(p.PausedUntil.Local());
        return fmt::format("paused until {} (rate limit reserve of {} requests reached)", local.substr(11, 5),
                           p.RateLimitReserve);
    }
    // Progress needs a listed count: with Listed 250 and Stored 40 the detail reads "40 of 250
    // issues stored", while a polling project with Listed 0 reads "listing issues".
    if ((p.State == "polling" || p.FirstSync) && p.Listed > 0)
        return fmt::format("{} of {} issues stored", p.Stored, p.Listed);
    if (p.State == "polling") return "listing issues";
    // Every other case has an empty detail.
    return {};
}

}  // namespace

std::string FormatRelative(const util::Time& t, const util::Time& now, const std::string& never) {
    if (t.IsZero()) return never;
    // Whole seconds of now minus t: positive for past times, negative for future ones.
    const auto d = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(t)).count();
    const int64_t a = d < 0 ? -d : d;
    // Less than one second apart in either direction is "now".
    if (a < 1) return "now";
    std::string span;
    if (a < 60) {
        span = fmt::format("{} s", a);
    } else if (a < 3600) {
        span = fmt::format("{} min", a / 60);
    } else if (a < 48 * 3600) {
        span = fmt::format("{} h", a / 3600);
    } else {
        span = fmt::format("{} d", a / 86400);
    }
    // The sign picks the wording: t 240 s after now gives "in 4 min", and 240 s before gives "4
    // min ago".
    return d < 0 ? "in " + span : span + " ago";
}

SyncSummary SummariseSync(const std::vector<ipc::ProjectSyncStatus>& projects) {
    SyncSummary s;
    for (const auto& p : projects) {
        ++s.Projects;
        // Only the failing state counts; paused or not_polled projects do not.
        if (p.State == kFailing) ++s.Failing;
    }
    return s;
}

Status runStatus(Command& cmd, const StatusCmdOptions& opts, const std::string& format) {
    // Loaded before the daemon is contacted, so a broken projects file fails even when the daemon
    // is up.
    auto projects = opts.ProjectsPath.empty() ? config::LoadProjects() : config::LoadProjectsFrom(opts.ProjectsPath);
    if (!projects) return Fail(Wrap("failed to load projects", projects.error()));

    std::shared_ptr<ipc::IPCExecutor> exec = opts.IPCExecutor;
    if (!exec) {
        const std::string socket = opts.SocketPath.empty() ? config::DefaultSocketPath() : opts.SocketPath;
        // An empty default socket path means no home directory was found.
        if (socket.empty()) return Fail("failed to determine socket path: home directory not found");
        exec = ipc::NewClient(socket);
    }
    auto resp = exec->Execute(util::Context::Background(), ipc::kCmdDaemonStatus, "");
    if (!resp) {
        // A missing daemon gets its own wrapper so the message names the cause, apart from other
        // IPC errors.
        if (ipc::IsDaemonNotRunning(resp.error())) return Fail(Wrap("daemon is not running", resp.error()));
        return Fail(Wrap("failed to get daemon status", resp.error()));
    }
    auto status = ipc::DaemonStatusPayload::FromJSON(resp->Payload);
    if (!status) return Fail(Wrap("failed to parse status response", status.error()));
    // Without a Projects list every row would be made up, so the command stops and asks for a
    // daemon restart instead.
    if (!status->Projects) {
        return Fail(
            "the running daemon does not report the state of its projects; restart it with 'ruvo daemon restart'");
    }

    // Every registered project, and any the daemon still polls from before
    // an edit of projects.yaml it has not taken in yet.
    std::map<std::string, ipc::ProjectSyncStatus> byName;
    // std::map keeps the rows sorted by name; if the daemon sends a name twice, the later record
    // wins.
    for (const auto& p : *status->Projects) byName[p.Project] = p;
    std::map<std::string, std::string> repositories;
    for (const auto& [name, p] : projects->ListProjects()) {
        repositories[name] = p.Repository;
        // Daemon records take precedence; only registered projects the daemon lacks get a made-up
        // record.
        if (byName.contains(name)) continue;
        ipc::ProjectSyncStatus off;
        off.Project = name;
        if (!status->PollingError.empty()) {
            // Polling could not be set up at all: nothing syncs.
            off.State = kFailing;
            off.LastError = status->PollingError;
        } else {
            off.State = "not_polled";
        }
        byName[name] = off;
    }

    const bool table = !output::IsMachineFormat(format);
    // Now can be injected; one value is taken for all rows so their relative times agree.
    const util::Time now = opts.Now ? opts.Now() : util::Time::Now();
    const std::vector<std::string> names = {"name",      "repository",   "state",     "open",           "closed",
                                            "last_poll", "last_success", "next_poll", "rate_remaining", "detail"};
    std::vector<std::string> headers = names;
    // Only tables upper-case the headers; machine formats keep the snake_case keys.
    if (table) {
        for (auto& h : headers) {
            for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    std::vector<output::Row> rows;
    int failing = 0;
    for (const auto& [name, p] : byName) {
        if (p.State == kFailing) ++failing;
        // A project the daemon reports but the registry no longer lists gets an empty repository
        // cell.
        const auto repo = repositories.find(name);
        rows.push_back({name, repo == repositories.end() ? std::string() : repo->second,
                        table ? StateWords(p.State) : p.State, Count(p.Open, table), Count(p.Closed, table),
                        TimeCell(p.LastPollAt, now, table, "never"), TimeCell(p.LastSuccessAt, now, table, "never"),
                        TimeCell(p.NextPollAt, now, table, "-"),
                        p.RateRemaining ? std::to_string(*p.RateRemaining) : (table ? "-" : ""), Detail(p, now)});
    }
    cmd.Out() << output::NewFormatter(format)->Format(headers, rows);
    // This exact text is what the Run lambda compares to decide whether to silence the error, so
    // both must change together.
    if (failing > 0) return Fail("sync failing");
    return Ok();
}

std::unique_ptr<Command> newStatusCmd(std::shared_ptr<StatusCmdOptions> options) {
    if (!options) options = std::make_shared<StatusCmdOptions>();
    auto cmd = std::make_unique<Command>("status", "Show what the sync of each project is doing");
    cmd->LongHelp =
        "Show, for every registered project, what the daemon's sync is doing: its state, the issues stored,\n"
        "the last poll and its outcome, the next poll and the token's remaining requests.\n\n"
        "States: first sync (the first full copy is not complete yet), idle (up to date, waiting for the\n"
        "next poll), polling (a poll is under way), failing (the last poll failed; DETAIL says why),\n"
        "paused (the daemon is paused), inactive (no activity within the threshold, polls skipped),\n"
        "not polled (polling is disabled for the project).\n"
        "A first sync stops short of the token's last requests (the rate limit reserve of the polling\n"
        "settings) and waits for the hourly reset; DETAIL then says until when.\n\n"
        "Exits with status 1 when a project's sync is failing.";
    cmd->Example = "  # What is the sync doing?\n  ruvo status\n\n  # The same for a script\n  ruvo status --json";
    cmd->Args = ArgsRule::NoArgs();
    auto flags = std::make_shared<OutputFlags>();
    flags->Register(*cmd);
    // The flags object is shared with the lambda so the format set at parse time is read when the
    // command runs.
    cmd->Run = [options, flags](Command& c, const std::vector<std::string>&) {
        Status s = runStatus(c, *options, flags->FormatName());
        // A failing project is in the report; the error only sets the exit
        // status.
        if (!s && s.error().message() == "sync failing") c.SilenceErrors = true;
        return s;
    };
    return cmd;
}

}  // namespace ruvo::cli
