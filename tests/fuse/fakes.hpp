// Test doubles for the fuse room: an in-memory provider tree that can hang
// on chosen paths, and helpers for temp directories and captured logs.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/path_resolver.hpp"
#include "logging/logger.hpp"

namespace ruvo::fuse::testing {

// A provider tree: files by relative path; directories are implied by the
// files below them. Paths in `hang_` block until Release(); `fail_` gives an
// I/O-like error.
class FakeTree : public core::PathResolver {
public:
    // Replaces any earlier entry at the path and leaves Revision at 0, so Resolve reports this
    // mtime rather than the current time.
    void SetFile(const std::string& path, std::string content, util::Time mtime = util::Time::FromUnix(1700000000)) {
        std::lock_guard lock(mu_);
        files_[path] = {std::move(content), mtime};
    }
    // A file answered with the time of each answer and `revision`, as an
    // index document is.
    void SetRevisedFile(const std::string& path, std::string content, uint64_t revision) {
        std::lock_guard lock(mu_);
        // A nonzero revision makes Resolve report util::Time::Now() instead of the stored time;
        // with revision 0 it behaves like SetFile with a default-constructed time.
        files_[path] = {std::move(content), util::Time(), revision};
    }
    void Remove(const std::string& path) {
        std::lock_guard lock(mu_);
        files_.erase(path);
    }
    // Hang and FailOn match the exact path string passed to ListChildren or Resolve, so hanging a
    // file does not block a listing of its directory.
    void Hang(const std::string& path) {
        std::lock_guard lock(mu_);
        hang_.insert(path);
    }
    void FailOn(const std::string& path) {
        std::lock_guard lock(mu_);
        fail_.insert(path);
    }
    // Lets every hanging call finish (and no new one hang).
    void Release() {
        // Setting the flag under mu_ before notifying means a gate() that is about to wait cannot
        // miss the wakeup.
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // calls_ counts every ListChildren and Resolve entry, including those that then fail or hang,
    // so tests compare values taken before and after an action.
    int Calls() const { return calls_.load(); }
    int Hanging() const { return hanging_.load(); }

    // Builds children from file paths under the prefix: a file directly below gives a file entry
    // with its size and mtime, and a deeper file gives a directory entry. For example, listing
    // "issues/open" over "issues/open/1.md" and "issues/open/._junk" yields "._junk" then "1.md",
    // in std::map order.
    Result<std::vector<core::DirEntry>> ListChildren(std::string_view path) override {
        ++calls_;
        if (auto s = gate(path); !s) return Fail(s.error());
        std::lock_guard lock(mu_);
        const std::string prefix = path.empty() ? "" : std::string(path) + "/";
        std::vector<core::DirEntry> out;
        std::set<std::string> seen;
        // The root (empty path) exists even with no files; any other path with nothing under it is
        // ErrNotFound.
        bool any = path.empty();
        for (const auto& [p, f] : files_) {
            if (!p.starts_with(prefix)) continue;
            any = true;
            const std::string rest = p.substr(prefix.size());
            const size_t slash = rest.find('/');
            const std::string name = rest.substr(0, slash);
            // seen drops repeated names, so two files in one subdirectory give a single directory
            // entry.
            if (!seen.insert(name).second) continue;
            if (slash == std::string::npos) {
                out.push_back({name, false, static_cast<int64_t>(f.Content.size()), f.Mtime});
            } else {
                out.push_back({name, true, 0, util::Time()});
            }
        }
        if (!any) return Fail(ErrNotFound);
        return out;
    }

    // An exact file match wins; otherwise a path that prefixes some file resolves as a directory
    // with no content and no time.
    Result<core::ResolvedNode> Resolve(std::string_view path) override {
        ++calls_;
        if (auto s = gate(path); !s) return Fail(s.error());
        std::lock_guard lock(mu_);
        if (auto it = files_.find(std::string(path)); it != files_.end()) {
            const File& f = it->second;
            return core::ResolvedNode{false,
                                      f.Content,
                                      static_cast<int64_t>(f.Content.size()),
                                      f.Revision != 0 ? util::Time::Now() : f.Mtime,
                                      nullptr,
                                      f.Revision};
        }
        // The trailing slash keeps "issues/op" from matching "issues/open/1.md".
        const std::string prefix = std::string(path) + "/";
        for (const auto& [p, f] : files_) {
            if (p.starts_with(prefix)) return core::ResolvedNode{true, {}, 0, util::Time()};
        }
        return Fail(Wrap("resolve " + std::string(path), ErrNotFound));
    }

private:
    // Failure is checked before hanging, so a path in both sets fails at once. cv_.wait releases
    // mu_ while blocked, so other calls and Release can proceed, and hanging_ lets tests wait
    // until a known number of calls are blocked.
    Status gate(std::string_view path) {
        std::unique_lock lock(mu_);
        if (fail_.contains(std::string(path))) return Fail("store read failed");
        if (!released_ && hang_.contains(std::string(path))) {
            ++hanging_;
            cv_.wait(lock, [&] { return released_; });
            --hanging_;
        }
        return Ok();
    }

    // Revision 0 marks an ordinary file whose Mtime is reported; a nonzero value marks a revised
    // file answered with the current time.
    struct File {
        std::string Content;
        util::Time Mtime;
        uint64_t Revision = 0;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, File> files_;
    std::set<std::string> hang_, fail_;
    bool released_ = false;
    std::atomic<int> calls_{0};
    std::atomic<int> hanging_{0};
};

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory with
    // mode 0700.
    TempDir() {
        std::string tmpl = "/tmp/ruvo-fuse-test-XXXXXX";
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sink is declared before Logger, so it is built first and the Debug-level logger writes into it;
// Text returns everything formatted so far.
struct CapturedLog {
    std::shared_ptr<logging::StringSink> Sink = std::make_shared<logging::StringSink>();
    logging::Logger Logger{Sink, logging::Level::Debug};
    std::string Text() const { return Sink->Contents(); }
};

}  // namespace ruvo::fuse::testing
