// The mount table as /proc/self/mountinfo gives it: parsing arbitrary text
// must never crash, and a mount point the kernel wrote (with its octal
// escapes for blanks, tabs, line feeds and backslashes) must read back as
// exactly the path that was mounted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuse/mount_manager.hpp"

namespace {

// The kernel's escaping of a mount point in mountinfo.
std::string Escape(std::string_view path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    size_t lines = 1;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    const auto entries = ruvo::fuse::parseMountInfo(text);
    if (entries.size() > lines) std::abort();
    for (const auto& e : entries) {
        if (e.Ident.empty() || e.Ident.find_first_of(" \t\n") != std::string::npos) std::abort();
        if (e.Path.empty()) std::abort();
    }
    if (ruvo::fuse::unescapeMountPath(text).size() > text.size()) std::abort();

    // The input as a mount point (the kernel never shows a NUL or an empty
    // path), in a line of the kernel's format.
    std::string path(text);
    for (auto& c : path) c = c == '\0' ? '/' : c;
    if (path.empty()) return 0;
    const std::string table = "22 1 0:21 / /proc rw,nosuid - proc proc rw\n36 35 0:48 / " + Escape(path) +
                              " rw,nosuid,nodev,relatime shared:1 - fuse.ruvo ruvo rw,user_id=0,group_id=0\n";
    const auto parsed = ruvo::fuse::parseMountInfo(table);
    if (parsed.size() != 2 || parsed[1].Path != path || parsed[1].Ident != "36") std::abort();
    return 0;
}
