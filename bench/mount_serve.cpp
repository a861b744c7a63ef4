// Serves generated issues for scripts/bench-mount.sh: renders N issues as
// Markdown (front matter, a ~2 KB body, three ~500-byte comments), writes the
// same files under --native, mounts them at --mount through the real
// filesystem object and mount manager, prints "ready" and serves until
// SIGINT or SIGTERM, then unmounts.
//
//   ruvo_bench_mount_serve --mount DIR --native DIR [--count 10000]
//   ruvo_bench_mount_serve --floor DIR [--count 10000]
//
// --floor mounts a do-nothing libfuse 2 filesystem with the same mount
// options over the same files instead: getattr, readdir, open and read
// answered straight from memory, getxattr with ENODATA. It shows what FUSE itself costs on this
// machine, so the mount's ratios can be read against it.
#define FUSE_USE_VERSION 26
#include <fmt/format.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/path_resolver.hpp"
#include "fuse/mount_manager.hpp"
#include "fuse/tree_resolver.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace {

using namespace ruvo;

// Vocabulary for the generated text; words() picks over the whole array through std::size, so the
// list can grow or shrink without other changes.
const char* const kWords[] = {
    "cache",  "mount",   "daemon", "issue",  "render", "index",  "token",   "config", "stale",     "path",
    "state",  "open",    "closed", "label",  "poll",   "store",  "comment", "thread", "timeout",   "error",
    "read",   "listing", "kernel", "inode",  "file",   "module", "retry",   "socket", "profile",   "project",
    "github", "the",     "a",      "when",   "after",  "before", "fails",   "works",  "slowly",    "again",
    "with",   "without", "every",  "second", "shows",  "wrong",  "size",    "time",   "directory", "because"};

// Appends random words until at least `bytes` are written, so the text overshoots by up to one
// word plus the final newline; a newline replaces the space once a line passes 72 characters.
std::string words(std::mt19937& rng, size_t bytes) {
    std::string out;
    std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
    size_t line = 0;
    while (out.size() < bytes) {
        const char* w = kWords[pick(rng)];
        out += w;
        line += std::strlen(w) + 1;
        if (line > 72) {
            out += '\n';
            line = 0;
        } else {
            out += ' ';
        }
    }
    out += '\n';
    return out;
}

// Draws from the shared rng in a fixed order, so an issue's text depends on every issue rendered
// before it; main renders 1..count in order from seed 42, which gives the same output on every
// run.
std::string renderIssue(int n, std::mt19937& rng) {
    const util::Time created = util::Time::FromUnix(1600000000 + n * 3600);
    // Updated 0 to 89 days after creation: issue 100 is updated 10 days after it was created.
    const util::Time updated = created.Add(std::chrono::hours(24 * (n % 90)));
    std::string md = "---\n";
    // The title keeps 38 characters of a 40-byte draw; a line wraps only past 72 characters, so
    // the title holds no newline.
    md += fmt::format("id: {}\nnumber: {}\ntitle: \"{}\"\nstate: open\nauthor: user{}\n", 100000000 + n, n,
                      "Issue " + std::to_string(n) + ": " + words(rng, 40).substr(0, 38), n % 97);
    md += fmt::format("labels:\n    - bug\n    - area/{}\nassignees: []\n", kWords[n % std::size(kWords)]);
    md += fmt::format("created_at: {}\nupdated_at: {}\nurl: https://github.com/acme/widgets/issues/{}\n",
                      util::FormatRFC3339(created), util::FormatRFC3339(updated), n);
    md += "comments: 3\n---\n\n";
    md += fmt::format("# Issue {}\n\n", n);
    md += words(rng, 2000);
    md += "\n## Comments\n";
    for (int c = 0; c < 3; ++c) {
        md += fmt::format("\n### user{} commented on {}\n\n", (n + c) % 53,
                          util::FormatRFC3339(created.Add(std::chrono::hours(c + 1))));
        md += words(rng, 500);
    }
    return md;
}

// The provider tree "issues/open/<n>.md" over pre-rendered Markdown.
class GeneratedIssues : public core::PathResolver {
public:
    // One name per issue from 1 to size-1, slot 0 being empty; the names are sorted as strings, so
    // "10.md" comes before "2.md".
    explicit GeneratedIssues(std::vector<std::string> rendered) : rendered_(std::move(rendered)) {
        for (size_t i = 1; i < rendered_.size(); ++i) names_.push_back(std::to_string(i) + ".md");
        std::sort(names_.begin(), names_.end());
    }

    // The empty path is the provider root. Only issues/open holds files; issues/closed exists but
    // is empty, and any other path is not found.
    Result<std::vector<core::DirEntry>> ListChildren(std::string_view path) override {
        if (path.empty()) return std::vector<core::DirEntry>{{"issues", true, 0, {}}};
        if (path == "issues") return std::vector<core::DirEntry>{{"open", true, 0, {}}, {"closed", true, 0, {}}};
        if (path == "issues/closed") return std::vector<core::DirEntry>{};
        if (path != "issues/open") return Fail(ErrNotFound);
        std::vector<core::DirEntry> out;
        out.reserve(names_.size());
        for (const auto& name : names_) {
            const size_t n = std::stoul(name);
            out.push_back({name, false, static_cast<int64_t>(rendered_[n].size()), fetched_});
        }
        return out;
    }

    Result<core::ResolvedNode> Resolve(std::string_view path) override {
        if (path == "issues" || path == "issues/open" || path == "issues/closed") {
            return core::ResolvedNode{true, {}, 0, {}};
        }
        constexpr std::string_view prefix = "issues/open/";
        if (!path.starts_with(prefix) || !path.ends_with(".md")) return Fail(ErrNotFound);
        // The digits between the prefix and ".md": for "issues/open/42.md" the prefix is 12
        // characters and the id is "42".
        const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - 3);
        size_t n = 0;
        for (char c : id) {
            if (c < '0' || c > '9') return Fail(ErrNotFound);
            n = n * 10 + static_cast<size_t>(c - '0');
        }
        // Rejects an empty id, a leading zero (so "042.md" does not alias issue 42), issue 0, and
        // numbers past the last rendered issue.
        if (id.empty() || id[0] == '0' || n == 0 || n >= rendered_.size()) return Fail(ErrNotFound);
        const std::string& md = rendered_[n];
        return core::ResolvedNode{false, md, static_cast<int64_t>(md.size()), fetched_};
    }

private:
    std::vector<std::string> rendered_;  // index = issue number; [0] unused
    std::vector<std::string> names_;
    util::Time fetched_ = util::Time::FromUnix(1765000000);
};

// The do-nothing filesystem: /widgets/github/issues/open/<n>.md.
std::vector<std::string>* gFloorFiles = nullptr;
constexpr std::string_view kFloorDir = "/widgets/github/issues/open";

// Returns the issue number a file path names, or 0 when it names none; 0 can mean none because
// slot 0 holds no issue. The length check requires at least one character between "<dir>/" and
// ".md".
size_t floorFile(std::string_view path) {
    if (!path.starts_with(kFloorDir) || path.size() <= kFloorDir.size() + 4 || path[kFloorDir.size()] != '/' ||
        !path.ends_with(".md")) {
        return 0;
    }
    size_t n = 0;
    for (char c : path.substr(kFloorDir.size() + 1, path.size() - kFloorDir.size() - 4)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    return n < gFloorFiles->size() ? n : 0;
}

int floorGetattr(const char* path, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    const std::string_view p(path);
    // The root and each prefix of kFloorDir that ends at a component boundary are directories:
    // "/widgets" is one, while "/widg" is not, because the next character of kFloorDir is 'e', not
    // '/'.
    if (kFloorDir.starts_with(p) && (p.size() == 1 || p.size() == kFloorDir.size() || kFloorDir[p.size()] == '/')) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    const size_t n = floorFile(p);
    if (n == 0) return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>((*gFloorFiles)[n].size());
    return 0;
}

// Every listing starts with . and ..; the leaf directory lists all files, and each ancestor lists
// only its one child on the way to the leaf.
int floorReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*) {
    const std::string_view p(path);
    fill(buf, ".", nullptr, 0);
    fill(buf, "..", nullptr, 0);
    if (p == kFloorDir) {
        for (size_t n = 1; n < gFloorFiles->size(); ++n) fill(buf, (std::to_string(n) + ".md").c_str(), nullptr, 0);
        return 0;
    }
    if (!kFloorDir.starts_with(p)) return -ENOENT;
    // For "/" the child name starts at 1 and runs to the slash at 8, giving "widgets"; for
    // "/widgets" (8 characters) it starts at 9 and runs to the slash at 15, giving "github".
    const size_t from = p.size() == 1 ? 1 : p.size() + 1;
    const std::string next(kFloorDir.substr(from, kFloorDir.find('/', from) - from));
    fill(buf, next.c_str(), nullptr, 0);
    return 0;
}

int floorOpen(const char* path, struct fuse_file_info*) { return floorFile(path) == 0 ? -ENOENT : 0; }

int floorRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info*) {
    const size_t n = floorFile(path);
    if (n == 0) return -ENOENT;
    const std::string& md = (*gFloorFiles)[n];
    // A negative offset, or one at or past the end, reads nothing, which the kernel takes as end
    // of file.
    if (off < 0 || static_cast<size_t>(off) >= md.size()) return 0;
    // Copies at most what is left: a 4096-byte request at offset 2000 of a 2500-byte file returns
    // 500 bytes.
    const size_t len = std::min(size, md.size() - static_cast<size_t>(off));
    std::memcpy(buf, md.data() + off, len);
    return static_cast<int>(len);
}

// Extended attributes get the same answer as from the real filesystem, so
// that the floor sends the kernel the same requests.
int floorGetxattr(const char*, const char*, char*, size_t) { return -ENODATA; }

int serveFloor(const std::string& mount, std::vector<std::string> rendered) {
    // Points at the local vector, which lives until this function returns and so outlives the
    // request loop.
    gFloorFiles = &rendered;
    (void)util::MakeDirs(mount, 0755);
    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.getattr = floorGetattr;
    ops.readdir = floorReaddir;
    ops.open = floorOpen;
    ops.read = floorRead;
    ops.getxattr = floorGetxattr;
    // The same mount options as the real filesystem, so only the work behind each request differs.
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "floor");
    for (const auto& a : ruvo::fuse::mountOptions()) fuse_opt_add_arg(&args, a.c_str());
    struct fuse_chan* ch = fuse_mount(mount.c_str(), &args);
    if (ch == nullptr) return 1;
    struct fuse* f = fuse_new(ch, &args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (f == nullptr) return 1;
    // With libfuse's signal handlers installed, SIGINT or SIGTERM ends fuse_loop_mt; after that
    // the handlers are removed and the mount is undone.
    fuse_set_signal_handlers(fuse_get_session(f));
    // Flushed at once so that a script reading stdout through a pipe sees the line before serving
    // starts.
    std::printf("ready\n");
    std::fflush(stdout);
    const int rc = fuse_loop_mt(f);
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(mount.c_str(), ch);
    fuse_destroy(f);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mount, native, floor;
    int count = 10000;
    // Flags come in pairs of name and value; unknown names and a trailing name without a value are
    // skipped, and stoi throws for a count that is not a number.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--mount")
            mount = argv[i + 1];
        else if (flag == "--native")
            native = argv[i + 1];
        else if (flag == "--count")
            count = std::stoi(argv[i + 1]);
        else if (flag == "--floor")
            floor = argv[i + 1];
    }
    // --floor alone is enough; otherwise both --mount and --native are needed.
    if ((mount.empty() || native.empty()) && floor.empty()) {
        std::fprintf(stderr, "usage: %s --mount DIR --native DIR [--count N] | --floor DIR [--count N]\n", argv[0]);
        return 2;
    }

    std::mt19937 rng(42);
    // One slot more than the count so that an issue's number is its index; slot 0 stays empty.
    std::vector<std::string> rendered(static_cast<size_t>(count) + 1);
    for (int n = 1; n <= count; ++n) rendered[static_cast<size_t>(n)] = renderIssue(n, rng);
    // The floor mode serves from memory and returns before any native file is written.
    if (!floor.empty()) return serveFloor(floor, std::move(rendered));

    // The native copy uses the same layout as the mount's paths, so a script can run the same
    // tools over both trees.
    const std::string nativeDir = native + "/widgets/github/issues/open";
    if (auto s = util::MakeDirs(nativeDir, 0755); !s) {
        std::fprintf(stderr, "%s\n", s.error().message().c_str());
        return 1;
    }
    (void)util::MakeDirs(native + "/widgets/github/issues/closed", 0755);
    for (int n = 1; n <= count; ++n) {
        if (auto s =
                util::WriteFile(nativeDir + "/" + std::to_string(n) + ".md", rendered[static_cast<size_t>(n)], 0644);
            !s) {
            std::fprintf(stderr, "%s\n", s.error().message().c_str());
            return 1;
        }
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads inherit the signal mask of the thread that creates them, so blocking here keeps
    // SIGINT and SIGTERM pending for sigwait below instead of letting them end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    fuse::ProjectMap projects;
    projects["widgets"].Profiles["github"] =
        fuse::ProfileMapping{std::make_shared<GeneratedIssues>(std::move(rendered))};
    auto fs = std::make_shared<fuse::Ruvo>(std::make_shared<fuse::TreeResolver>(std::move(projects)),
                                           logging::Logger::Discard());
    fuse::MountManager mgr(fs, mount, logging::Logger::Discard());
    if (auto s = mgr.Mount(); !s) {
        std::fprintf(stderr, "mount: %s\n", s.error().message().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Blocks until SIGINT or SIGTERM arrives, then unmounts; a failed unmount exits with 1.
    int sig = 0;
    sigwait(&set, &sig);
    if (auto s = mgr.Unmount(); !s) {
        std::fprintf(stderr, "unmount: %s\n", s.error().message().c_str());
        return 1;
    }
    return 0;
}
