/*
 * Renders a systemd user unit from a Config and drives systemctl --user to install, remove, start,
 * stop and query it. Each call goes through SystemctlOutcome, which prefixes --user and bounds the
 * run by the configured timeout. Systemctl turns a non-zero exit into an error that carries the
 * command, the exit description and the trimmed output. Install creates the unit file exclusively,
 * enables it and reloads the manager, removing what it wrote when a step fails. Status asks
 * is-active and, for an inactive unit, list-unit-files to tell a stopped unit from a missing one.
 */
#include "service/systemd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/paths.hpp"
#include "util/file.hpp"
#include "util/errorf.hpp"

namespace ruvo::service {

namespace {

constexpr const char* kSystemctl = "systemctl";

// Only space, tab, carriage return and line feed count as blanks.
std::string Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return "";
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

ruvo::Status CheckPrintable(std::string_view what, std::string_view text) {
    for (unsigned char c : text) {
        // Control characters and DEL are refused; a line feed, for instance, would split the value
        // across unit lines.
        if (c < 0x20 || c == 0x7f) return Fail(Errorf("unsupported character in {} {}", what, Quote(text)));
    }
    return Ok();
}

// systemd expands %-specifiers in most values; "%%" is a literal %.
std::string EscapeSpecifiers(std::string_view text) {
    // Example: "50%" becomes "50%%".
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '%') out.push_back('%');
    }
    return out;
}

// Any of these characters makes the word get double quotes, so it stays a single value.
bool NeedsQuoting(std::string_view text) { return text.find_first_of(" \t\"'\\;") != std::string_view::npos; }

// Double quotes with C-style escapes, as systemd unquotes them.
std::string QuoteValue(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Only quotes and backslashes need escaping, since control characters were already refused
        // by CheckPrintable.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// One word of ExecStart=. In the arguments "$" introduces a variable; the
// program path is taken as written.
std::string ExecWord(std::string_view word, bool argument) {
    std::string escaped;
    // Specifiers are escaped first and "$" is doubled afterwards. Example: the argument "a$b%c"
    // becomes "a$$b%%c", while the program path keeps its "$".
    for (char c : EscapeSpecifiers(word)) {
        escaped.push_back(c);
        if (argument && c == '$') escaped.push_back('$');
    }
    // The quoting test reads the raw word. Escaping adds only "%" and "$", which are outside that
    // set, so the test gives the same answer either way.
    return NeedsQuoting(word) ? QuoteValue(escaped) : escaped;
}

// One assignment of Environment=.
std::string EnvironmentAssignment(std::string_view name, std::string_view value) {
    const std::string assignment = std::string(name) + "=" + std::string(value);
    const std::string escaped = EscapeSpecifiers(assignment);
    // The whole NAME=value pair is quoted as one, e.g. "RUVO_HOME=/home/u/my dir".
    return NeedsQuoting(assignment) ? QuoteValue(escaped) : escaped;
}

std::string FirstLine(std::string_view text) {
    const std::string t = Trim(text);
    // Without a line feed, find returns npos and substr keeps the whole trimmed text.
    return t.substr(0, t.find('\n'));
}

}  // namespace

Result<std::string> UserUnitDir() {
    const std::string xdg = config::Getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base-directory rules require absolute
    // paths.
    if (!xdg.empty() && xdg.front() == '/') return util::JoinPath(xdg, "systemd/user");
    const std::string home = config::HomeDir();
    if (home.empty()) return Fail("home directory not found");
    return util::JoinPath(home, ".config/systemd/user");
}

Result<std::string> RenderUserUnit(const Config& c) {
    // Every value is checked before Install touches the disk, so a bad character fails with
    // nothing written.
    if (auto s = CheckPrintable("executable path", c.Executable); !s) return Fail(s.error());
    for (const auto& a : c.Arguments) {
        if (auto s = CheckPrintable("argument", a); !s) return Fail(s.error());
    }
    for (const auto& [k, v] : c.Environment) {
        // The name and value are checked joined, so the message shows the whole assignment.
        if (auto s = CheckPrintable("environment value", k + "=" + v); !s) return Fail(s.error());
    }
    std::string exec = ExecWord(c.Executable, false);
    for (const auto& a : c.Arguments) exec.append(" ").append(ExecWord(a, true));

    std::string unit;
    unit += "[Unit]\n";
    unit += "Description=" + EscapeSpecifiers(c.Description) + "\n";
    unit += "ConditionFileIsExecutable=" + EscapeSpecifiers(c.Executable) + "\n";
    unit += "\n[Service]\n";
    unit += "StartLimitInterval=5\n";
    unit += "StartLimitBurst=10\n";
    unit += "ExecStart=" + exec + "\n";
    unit += "Restart=always\n";
    unit += "RestartSec=120\n";
    // The leading "-" makes the environment file optional, so the unit still starts when it is
    // absent.
    unit += "EnvironmentFile=-/etc/sysconfig/" + EscapeSpecifiers(c.Name) + "\n";
    for (const auto& [k, v] : c.Environment) unit += "Environment=" + EnvironmentAssignment(k, v) + "\n";
    // A user's service manager reaches default.target at login; it never
    // reaches multi-user.target, which belongs to the system manager.
    unit += "\n[Install]\n";
    unit += "WantedBy=default.target\n";
    return unit;
}

SystemdUserService::SystemdUserService(Config config, std::shared_ptr<CommandRunner> runner,
                                       std::chrono::nanoseconds timeout)
    : config_(std::move(config)), runner_(std::move(runner)), timeout_(timeout) {}

Result<util::CommandOutcome> SystemdUserService::SystemctlOutcome(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each call gets its own fresh timeout rather than sharing a deadline.
    const auto ctx = util::Context::Background().WithTimeout(timeout_);
    return runner_->Run(ctx, kSystemctl, argv);
}

Result<std::string> SystemdUserService::Systemctl(const std::vector<std::string>& args) {
    auto outcome = SystemctlOutcome(args);
    if (!outcome) return Fail(outcome.error());
    // The message names the command without --user, e.g. "systemctl enable <unit>: <exit
    // description>: <output>".
    if (!outcome->Success()) {
        std::string call = kSystemctl;
        for (const auto& a : args) call += " " + a;
        std::string msg = fmt::format("{}: {}", call, outcome->Describe());
        if (const std::string out = Trim(outcome->Output); !out.empty()) msg += ": " + out;
        return Fail(Error(std::move(msg)));
    }
    return std::move(outcome->Output);
}

ruvo::Status SystemdUserService::Install() {
    auto dir = UserUnitDir();
    if (!dir) return Fail(dir.error());
    auto text = RenderUserUnit(config_);
    if (!text) return Fail(text.error());
    if (auto s = util::MakeDirs(*dir, 0755); !s) return Fail(s.error());
    const std::string path = util::JoinPath(*dir, UnitName());
    struct stat st {};
    // lstat is used so that a dangling symbolic link also counts as an existing unit.
    if (::lstat(path.c_str(), &st) == 0) return Fail(Errorf("Init already exists: {}", path));

    // O_EXCL with O_NOFOLLOW makes the open fail if anything, a symbolic link included, has
    // appeared at the path since the lstat.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return Fail(Errorf("Init already exists: {}", path));
        return Fail(util::SysError("create", path, errno));
    }
    ruvo::Status written = Ok();
    // fchmod sets 0644 whatever the process umask is.
    if (::fchmod(fd, 0644) != 0) written = Fail(util::SysError("chmod", path, errno));
    if (written) written = util::WriteAll(fd, *text, path);
    // A close error is recorded only when nothing failed before, so the first failure is the one
    // reported.
    if (::close(fd) != 0 && written) written = Fail(util::SysError("close", path, errno));
    if (!written) {
        ::unlink(path.c_str());
        return written;
    }
    // A unit that cannot be enabled is not left behind half-installed.
    if (auto r = Systemctl({"enable", UnitName()}); !r) {
        ::unlink(path.c_str());
        return Fail(r.error());
    }
    // Nor one the manager cannot load (no user bus): what was written goes
    // again, so the status stays "not installed" and a retry starts afresh.
    if (auto r = Systemctl({"daemon-reload"}); !r) {
        (void)Systemctl({"disable", UnitName()});
        const std::string wants = util::JoinPath(util::JoinPath(*dir, "default.target.wants"), UnitName());
        // Only a symbolic link in the wants directory is removed, never a regular file of that
        // name.
        if (::lstat(wants.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(wants.c_str());
        ::unlink(path.c_str());
        return Fail(r.error());
    }
    return Ok();
}

ruvo::Status SystemdUserService::Uninstall() {
    // Disabling comes first, while the unit file still exists; if it fails, nothing is removed.
    if (auto r = Systemctl({"disable", UnitName()}); !r) return Fail(r.error());
    auto dir = UserUnitDir();
    if (!dir) return Fail(dir.error());
    const std::string path = util::JoinPath(*dir, UnitName());
    // A unit file that is already gone is not an error, so Uninstall can finish after a partial
    // removal.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(util::SysError("remove", path, errno));
    if (auto r = Systemctl({"daemon-reload"}); !r) return Fail(r.error());
    return Ok();
}

ruvo::Status SystemdUserService::Start() {
    if (auto r = Systemctl({"start", UnitName()}); !r) return Fail(r.error());
    return Ok();
}

ruvo::Status SystemdUserService::Stop() {
    if (auto r = Systemctl({"stop", UnitName()}); !r) return Fail(r.error());
    return Ok();
}

Result<service::Status> SystemdUserService::Status() {
    auto active = SystemctlOutcome({"is-active", UnitName()});
    if (!active) return Fail(active.error());
    const std::string state = FirstLine(active->Output);
    // A unit that is still starting counts as Running.
    if (state.starts_with("active") || state.starts_with("activating")) return service::Status::Running;
    if (state.starts_with("failed")) return service::Status::Failed;
    // Any other state, including empty output, means NotInstalled. A non-zero exit from is-active
    // is an outcome here, not an error.
    if (!state.starts_with("inactive")) return service::Status::NotInstalled;

    // is-active also reports "inactive" for a unit it has no file for, so the unit-file listing
    // decides between Stopped and NotInstalled.
    auto files = SystemctlOutcome({"list-unit-files", "-t", "service", UnitName()});
    if (!files) return Fail(files.error());
    // A listed unit file is a line that begins with the unit's name.
    const std::string& out = files->Output;
    for (size_t pos = 0; pos < out.size();) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        const std::string_view line(out.data() + pos, nl - pos);
        // The name must be followed by a blank or the end of the line, so a longer name that
        // starts the same way does not match.
        if (line.starts_with(UnitName()) &&
            (line.size() == UnitName().size() || line[UnitName().size()] == ' ' || line[UnitName().size()] == '\t')) {
            return service::Status::Stopped;
        }
        // After the last line pos moves past the end of the output, which ends the loop.
        pos = nl + 1;
    }
    // Output that has no matching line, such as header or summary lines only, means the unit file
    // is not there.
    return service::Status::NotInstalled;
}

}  // namespace ruvo::service
