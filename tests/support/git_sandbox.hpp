// Real git working trees for tests, with git's configuration isolated from
// the machine: HOME points into a temporary directory, the system file is
// ignored and no XDG or GIT_CONFIG_GLOBAL override leaks in.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ruvo::testing {

class GitSandbox {
public:
    GitSandbox()
        : homeEnv_("HOME", dir_.path() + "/home"),
          ruvoEnv_("RUVO_HOME", dir_.path() + "/home/.ruvo"),
          socketEnv_("RUVO_SOCKET", std::nullopt),
          mountEnv_("RUVO_MOUNT_PATH", std::nullopt),
          xdgEnv_("XDG_CONFIG_HOME", std::nullopt),
          nosystemEnv_("GIT_CONFIG_NOSYSTEM", "1"),
          globalEnv_("GIT_CONFIG_GLOBAL", std::nullopt) {
        std::filesystem::create_directories(home());
    }

    const std::string& root() const { return dir_.path(); }
    std::string home() const { return dir_.path() + "/home"; }
    std::string base() const { return home() + "/.ruvo"; }

    // The environment a child process needs for the same isolation.
    std::map<std::string, std::string> Env() const {
        return {{"HOME", home()},        {"RUVO_HOME", base()},   {"RUVO_SOCKET", ""},
                {"RUVO_MOUNT_PATH", ""}, {"XDG_CONFIG_HOME", ""}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    }

    // Runs git with `args`; returns its standard output.
    std::string Git(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, "", Env()).Out;
    }

    // A fresh working tree under the sandbox with the given remotes
    // (name, URL), added in order.
    std::string Repo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& remotes) const {
        const std::string path = dir_.path() + "/" + name;
        Git({"init", "-q", path});
        for (const auto& [remote, url] : remotes) Git({"-C", path, "remote", "add", remote, url});
        return path;
    }

private:
    TempDir dir_;
    ScopedEnv homeEnv_;
    ScopedEnv ruvoEnv_;
    ScopedEnv socketEnv_;
    ScopedEnv mountEnv_;
    ScopedEnv xdgEnv_;
    ScopedEnv nosystemEnv_;
    ScopedEnv globalEnv_;
};

}  // namespace ruvo::testing
