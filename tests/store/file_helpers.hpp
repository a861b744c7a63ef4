// Small file helpers for store tests, next to the shared temporary directory.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace ruvo::testing {

// Parent directories are created first, so callers can plant files deep in a store tree. Binary
// mode writes the text byte for byte.
inline void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The file is read whole in binary mode. A file that cannot be opened yields an empty string.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The result of stat is not checked, so a missing path gives 0 from the zeroed struct. The mask
// keeps the permission, setuid, setgid and sticky bits.
inline int ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace ruvo::testing
