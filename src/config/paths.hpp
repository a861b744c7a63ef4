// The base directory (~/.ruvo or RUVO_HOME) and the well-known paths in it.
//
// Every function reads the environment anew; nothing is cached, so a change
// of RUVO_HOME is seen by the next call.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ruvo::config {

// The user's home directory (the HOME variable); empty when there is none.
std::string HomeDir();

std::string DefaultBasePath();    // ~/.ruvo, or empty without a home directory
std::string BasePath();           // RUVO_HOME when set and non-empty, else DefaultBasePath()
std::string ConfigPath();         // <base>/config.yaml, or empty
std::string ProfilesPath();       // <base>/profiles.yaml, or empty
std::string ProjectsPath();       // <base>/projects.yaml, or empty
std::string DefaultSocketPath();  // RUVO_SOCKET, else <base>/ruvo.sock, or empty
std::string DefaultMountPath();   // <base>/.mnt, or /mnt/ruvo without a base path
std::string DefaultLogFile();     // <base>/logs/daemon.log, or empty

// True when config.yaml, profiles.yaml and projects.yaml all exist in the
// base path (any failure to tell counts as false).
bool IsInitialized();

// Expands a leading "~" or "~/": fails with "cannot expand \"...\": home
// directory not found" when there is no home directory. Other paths are
// returned unchanged.
Result<std::string> expandTilde(std::string_view path);

// Reads an environment variable; empty when unset.
std::string Getenv(const char* name);

}  // namespace ruvo::config
