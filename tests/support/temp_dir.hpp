// Temporary directories and environment overrides for tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ruvo::testing {

// A fresh directory under $TMPDIR, removed with its content on destruction.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ruvo-test-XXXXXX").string();
        char* p = ::mkdtemp(tmpl.data());
        path_ = p ? p : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable for the lifetime
// of the object, restoring the previous value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary home: HOME and RUVO_HOME point into a fresh directory, and
// RUVO_SOCKET / RUVO_MOUNT_PATH are cleared.
class TempHome {
public:
    TempHome()
        : homeEnv_("HOME", dir_.path()),
          ruvoEnv_("RUVO_HOME", dir_.path() + "/.ruvo"),
          socketEnv_("RUVO_SOCKET", std::nullopt),
          mountEnv_("RUVO_MOUNT_PATH", std::nullopt) {}

    const std::string& home() const { return dir_.path(); }
    std::string base() const { return dir_.path() + "/.ruvo"; }

private:
    TempDir dir_;
    ScopedEnv homeEnv_;
    ScopedEnv ruvoEnv_;
    ScopedEnv socketEnv_;
    ScopedEnv mountEnv_;
};

}  // namespace ruvo::testing
