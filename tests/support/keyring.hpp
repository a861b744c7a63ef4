// A private desktop keyring for tests: a session bus of our own
// (dbus-daemon) with, optionally, a Secret Service (gnome-keyring-daemon)
// whose login collection is created unlocked in a temporary directory.
// Nothing of the user's real session is touched. Both daemons are children
// of the test and are stopped by the destructor, also when a test fails.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ruvo::testing {

class PrivateKeyring {
public:
    // Starts the bus, and the Secret Service when `with_secret_service`;
    // without `with_login_collection` the Secret Service has no default
    // collection (as on a desktop whose keyring was never set up). ok()
    // tells whether both came up.
    explicit PrivateKeyring(bool with_secret_service = true, bool with_login_collection = true) {
        const std::string socket = dir_ / "bus";
        address_ = "unix:path=" + socket;
        {
            std::ofstream conf(dir_ / "bus.conf");
            // No service directories: nothing is started on demand, so a bus
            // without our Secret Service really has none.
            conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>"
                 << address_
                 << "</listen><auth>EXTERNAL</auth>"
                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        }
        ::mkdir((dir_ / "run").c_str(), 0700);
        ::mkdir((dir_ / "data").c_str(), 0700);
        env_ = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                {"HOME", dir_.path()},
                {"XDG_DATA_HOME", dir_ / "data"},
                {"XDG_RUNTIME_DIR", dir_ / "run"}};

        busPid_ = Spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf")}, "");
        if (!WaitFor({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.GetId"},
                     "")) {
            return;
        }
        if (!with_secret_service) {
            ok_ = true;
            return;
        }
        // The password on standard input creates and unlocks the login
        // collection.
        if (with_login_collection) {
            keyringPid_ = Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "test");
        } else {
            keyringPid_ = Spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, "");
        }
        ok_ = WaitFor({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                      "boolean true");
    }

    ~PrivateKeyring() {
        Stop(keyringPid_);
        Stop(busPid_);
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    // The variables a client of this keyring needs.
    const std::map<std::string, std::string>& env() const { return env_; }

    // Runs a command (secret-tool, ...) against this keyring.
    ProcessResult Run(const std::vector<std::string>& argv, const std::string& input = "") const {
        return RunProcess(argv, input, env_, std::chrono::seconds(20));
    }

private:
    pid_t Spawn(const std::vector<std::string>& argv, const std::string& input) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return -1;
        const std::string log = dir_ / "daemons.log";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(in[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        return pid;
    }

    // Retries `argv` until its output contains `expect` (or it succeeds,
    // when `expect` is empty), for up to ten seconds.
    bool WaitFor(const std::vector<std::string>& argv, const std::string& expect) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const ProcessResult r = RunProcess(argv, "", env_, std::chrono::seconds(5));
            if (r.Status == 0 && (expect.empty() || r.Out.find(expect) != std::string::npos)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static void Stop(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (WaitProcess(pid, std::chrono::seconds(5)) < 0) {
            ::kill(pid, SIGKILL);
            WaitProcess(pid, std::chrono::seconds(5));
        }
    }

    TempDir dir_;
    std::string address_;
    std::map<std::string, std::string> env_;
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
    bool ok_ = false;
};

}  // namespace ruvo::testing
