// A releases endpoint on 127.0.0.1 for update tests, and helpers that build
// real release archives and checksum files with tar, gzip and sha256sum.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/process.hpp"
#include "util/file.hpp"

namespace ruvo::testing {

class ReleaseServer {
public:
    ReleaseServer() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mu_);
            requests_.push_back(req.path);
            if (stalled_.count(req.path)) {
                lock.unlock();
                // The headers and a first chunk go out, then nothing.
                res.set_chunked_content_provider(
                    "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                        if (offset == 0) {
                            sink.write("x", 1);
                            return true;
                        }
                        std::unique_lock l(mu_);
                        cv_.wait_for(l, std::chrono::seconds(10), [this] { return done_; });
                        return false;
                    });
                return;
            }
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                res.set_content("404 page not found\n", "text/plain");
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing to a server that has not started listening yet.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ReleaseServer() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
    int port() const { return port_; }

    // Serves `body` at `path` ("/latest/version.txt").
    void Put(const std::string& path, std::string body) {
        std::lock_guard lock(mu_);
        files_[path] = std::move(body);
    }
    // `path` sends one byte and then stalls until the server ends.
    void Stall(const std::string& path) {
        std::lock_guard lock(mu_);
        stalled_[path] = true;
    }
    std::vector<std::string> Requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;                         // guarded by mu_
    std::map<std::string, std::string> files_;  // guarded by mu_
    std::map<std::string, bool> stalled_;       // guarded by mu_
    std::vector<std::string> requests_;         // guarded by mu_
};

// A gzip-compressed tar archive of `entries` under `dir` (the fastest
// gzip level: some tests pack a whole ruvo); true on success.
inline bool MakeTarGz(const std::string& archive, const std::string& dir, const std::vector<std::string>& entries) {
    std::vector<std::string> argv = {"tar", "-I", "gzip -1", "-cf", archive, "-C", dir};
    argv.insert(argv.end(), entries.begin(), entries.end());
    return RunProcess(argv).Status == 0;
}

// The sha256sum line of a file: "<digest>  <name>\n".
inline std::string Sha256SumLine(const std::string& dir, const std::string& name) {
    return RunProcess({"sha256sum", name}, "", {}, std::chrono::seconds(30), dir).Out;
}

// A shell script that prints `version_output` (backslash escapes such as \n
// interpreted) and appends "<tag> <args>" to `log` on every run.
inline std::string FakeRuvoScript(const std::string& tag, const std::string& version_output, const std::string& log) {
    return "#!/bin/sh\necho \"" + tag + " $*\" >> '" + log + "'\nprintf '%b' '" + version_output + "'\n";
}

// Publishes version `v`: the archive under /v<v>/<archiveName> and a checksum
// file listing it, built from the files in `dir` (paths relative to it).
// `checksums` overrides the checksum file's content when set.
inline bool Publish(ReleaseServer& server, const std::string& work, const std::string& v,
                    const std::string& archiveName, const std::string& dir, const std::vector<std::string>& entries,
                    const std::string* checksums = nullptr) {
    const std::string archive = work + "/" + archiveName;
    if (!MakeTarGz(archive, dir, entries)) return false;
    auto bytes = util::ReadFile(archive);
    if (!bytes) return false;
    server.Put("/v" + v + "/" + archiveName, *bytes);
    const std::string sums = checksums ? *checksums
                                       : "0000000000000000000000000000000000000000000000000000000000000000  "
                                         "ruvo_" +
                                             v + "_darwin_arm64.tar.gz\n" + Sha256SumLine(work, archiveName);
    server.Put("/v" + v + "/ruvo_" + v + "_checksums.txt", sums);
    return true;
}

}  // namespace ruvo::testing
