// Notices edits of the configuration files and reloads them.
//
// FileConfigWatcher watches the base directory (not its subdirectories) with
// inotify. A create, write or rename of a YAML file (.yaml or .yml, any letter
// case) starts a 500-millisecond timer, and every further such event restarts
// it; when it fires the reloader runs on the watcher's task. A burst of saves
// thus gives one reload after the last of them; changes made while a reload
// runs are taken up after it. Removals and permission changes alone are
// ignored.
//
// Thread safety: Start and Stop may be called from any thread; the loop runs
// on its own task. Stop returns once the loop has ended, so it waits for a
// reload under way.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/daemon.hpp"
#include "logging/logger.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::daemon {

inline constexpr util::Duration kConfigDebounce = std::chrono::milliseconds(500);

// Whether the name's extension (after the last dot of the last path
// segment) is .yaml or .yml, in any letter case.
bool isYAMLFile(std::string_view name);

class FileConfigWatcher : public ConfigWatcher {
public:
    // Watches `directory`. Errors are the system's ("inotify_init1: ...",
    // "inotify_add_watch <dir>: ..."). An empty logger discards.
    static Result<std::shared_ptr<FileConfigWatcher>> New(const std::string& directory,
                                                          std::shared_ptr<ConfigReloader> reloader,
                                                          std::optional<logging::Logger> logger,
                                                          util::Duration debounce = kConfigDebounce);
    ~FileConfigWatcher() override;

    // Runs the loop on a background task; later calls do nothing.
    void Start(const util::Context& ctx) override;
    // Ends the loop (waiting for a reload under way) and closes the watch.
    void Stop() override;

private:
    FileConfigWatcher(int inotifyFd, int wakeRead, int wakeWrite, std::shared_ptr<ConfigReloader> reloader,
                      logging::Logger logger, util::Duration debounce);
    void loop(const util::Context& ctx);
    void wake();

    const int inotifyFd_;
    const int wakeRead_;   // the loop polls it: stop or context end
    const int wakeWrite_;  // written by Stop and by the context's callback
    const std::shared_ptr<ConfigReloader> reloader_;
    const logging::Logger logger_;
    const util::Duration debounce_;

    std::atomic<bool> stop_{false};
    util::Mutex mu_;
    bool started_ RUVO_GUARDED_BY(mu_) = false;
    bool closed_ RUVO_GUARDED_BY(mu_) = false;
    std::jthread loop_ RUVO_GUARDED_BY(mu_);
    util::Context ctx_ RUVO_GUARDED_BY(mu_);  // the loop's, a child of the one Start was given
    uint64_t cancelCb_ RUVO_GUARDED_BY(mu_) = 0;
};

Result<std::shared_ptr<ConfigWatcher>> NewConfigWatcher(const std::string& directory,
                                                        std::shared_ptr<ConfigReloader> reloader,
                                                        std::optional<logging::Logger> logger);

}  // namespace ruvo::daemon
