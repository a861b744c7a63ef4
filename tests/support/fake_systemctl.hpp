// tests/support/fake-systemctl first on PATH for the lifetime of the object,
// for in-process tests: its state (calls.log, active/, enabled/, failed/) in
// a directory of its own, and the user unit directory under
// XDG_CONFIG_HOME in another temporary directory.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::testing {

class FakeSystemctl {
public:
    FakeSystemctl()
        : path_("PATH", (dir_ / "bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
          state_("FAKE_SYSTEMCTL_STATE", dir_ / "state"),
          config_("XDG_CONFIG_HOME", dir_ / "config") {
        std::filesystem::create_directories(dir_ / "bin");
        std::filesystem::copy_file(Script(), dir_ / "bin/systemctl");
        ::chmod((dir_ / "bin/systemctl").c_str(), 0755);
    }

    // The state directory the script keeps.
    std::string State() const { return dir_ / "state"; }
    std::string UnitDir() const { return dir_ / "config/systemd/user"; }
    // Whether the script considers `unit` (e.g. "ruvo.service") running.
    bool Active(const std::string& unit) const { return std::filesystem::exists(State() + "/active/" + unit); }
    // Makes later `start` (or `stop`) calls fail as systemctl does.
    void FailStart() const { (void)util::WriteFile(State() + "/start-fails", "", 0644); }
    void FailStop() const { (void)util::WriteFile(State() + "/stop-fails", "", 0644); }

    // The calls since the last look, one "--user verb unit" text each.
    std::vector<std::string> TakeCalls() const {
        const std::string log = State() + "/calls.log";
        auto text = util::ReadFile(log).value_or("");
        std::filesystem::remove(log);
        std::vector<std::string> out;
        for (size_t pos = 0; pos < text.size();) {
            const size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }

private:
    // The script in the source tree: RUVO_SOURCE_DIR (set by ctest), else
    // next to this header, whose recorded path may be relative to the build
    // directory.
    static std::filesystem::path Script() {
        if (const char* src = std::getenv("RUVO_SOURCE_DIR"); src != nullptr && *src != '\0') {
            return std::filesystem::path(src) / "tests/support/fake-systemctl";
        }
        return std::filesystem::path(__FILE__).parent_path() / "fake-systemctl";
    }

    TempDir dir_;
    ScopedEnv path_;
    ScopedEnv state_;
    ScopedEnv config_;
};

}  // namespace ruvo::testing
