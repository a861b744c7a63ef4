/*
 * Builds the program's well-known paths from the environment. BasePath uses RUVO_HOME, else HOME
 * joined with ".ruvo", and InBase joins a file name onto it. An empty string stands for "cannot be
 * determined" and passes through to every path derived from the base, except the mount path, which
 * falls back to a fixed directory.
 */
#include "config/paths.hpp"

#include <cstdlib>
#include <sys/stat.h>

#include "util/file.hpp"

namespace ruvo::config {

std::string Getenv(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and one set to the empty string both give empty, so callers cannot tell
    // them apart.
    return v ? std::string(v) : std::string();
}

std::string HomeDir() { return Getenv("HOME"); }

std::string DefaultBasePath() {
    const std::string home = HomeDir();
    if (home.empty()) return "";
    return util::JoinPath(home, ".ruvo");
}

std::string BasePath() {
    std::string env = Getenv("RUVO_HOME");
    if (!env.empty()) return env;
    return DefaultBasePath();
}

namespace {

std::string InBase(std::string_view name) {
    const std::string base = BasePath();
    if (base.empty()) return "";
    return util::JoinPath(base, name);
}

}  // namespace

std::string ConfigPath() { return InBase("config.yaml"); }
std::string ProfilesPath() { return InBase("profiles.yaml"); }
std::string ProjectsPath() { return InBase("projects.yaml"); }

std::string DefaultSocketPath() {
    std::string env = Getenv("RUVO_SOCKET");
    if (!env.empty()) return env;
    return InBase("ruvo.sock");
}

std::string DefaultMountPath() {
    const std::string base = BasePath();
    if (base.empty()) return "/mnt/ruvo";
    return util::JoinPath(base, ".mnt");
}

std::string DefaultLogFile() { return InBase("logs/daemon.log"); }

bool IsInitialized() {
    const std::string base = BasePath();
    if (base.empty()) return false;
    // Stops at the first file that stat cannot reach.
    for (const char* name : {"config.yaml", "profiles.yaml", "projects.yaml"}) {
        struct stat st {};
        if (::stat(util::JoinPath(base, name).c_str(), &st) != 0) return false;
    }
    return true;
}

Result<std::string> expandTilde(std::string_view path) {
    // Only "~" and "~/" are expanded; a path such as "~other/x" is returned unchanged.
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    const std::string home = HomeDir();
    if (home.empty()) return Fail("cannot expand " + Quote(path) + ": home directory not found");
    if (path == "~") return home;
    // For example, with HOME=/home/u, "~/a/b" becomes JoinPath("/home/u", "a/b").
    return util::JoinPath(home, path.substr(2));
}

}  // namespace ruvo::config
