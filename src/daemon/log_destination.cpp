/*
 * Builds the daemon's log destination from the settings and from the descriptor that stands for
 * standard error, and writes records through a tee when both the terminal and the file receive
 * them.
 */
#include "daemon/log_destination.hpp"

#include <sys/stat.h>

#include "config/paths.hpp"
#include "logging/rotating_writer.hpp"

namespace ruvo::daemon {

// Any character device passes this test, not only a terminal.
bool isTerminal(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

Status TeeSink::Write(std::string_view record) {
    if (auto s = first_->Write(record); !s) return s;
    return second_->Write(record);
}

Result<LogDestination> openLogWriterWithStderr(const config::Config& settings, int stderr_fd) {
    const bool terminal = isTerminal(stderr_fd);
    auto stderr_sink = std::make_shared<logging::FdSink>(stderr_fd);
    // The Close used when the destination is standard error alone, because Close is never empty
    // and standard error is not closed.
    auto nothing = [] { return Ok(); };

    std::string file = settings.LogFile;
    if (file.empty()) {
        if (terminal) return LogDestination{stderr_sink, nothing};
        file = config::DefaultLogFile();
        if (file.empty()) return LogDestination{stderr_sink, nothing};
    }
    auto writer = logging::NewRotatingWriter(file, settings.LogMaxSize.Bytes(), settings.MaxBackups());
    if (!writer) return Fail(Wrap("failed to open log file", writer.error()));
    std::shared_ptr<logging::RotatingWriter> w = *writer;
    // The lambda holds its own shared pointer, so the writer stays alive as long as Close does.
    auto close = [w] { return w->Close(); };
    if (terminal) return LogDestination{std::make_shared<TeeSink>(stderr_sink, w), close};
    return LogDestination{w, close};
}

// Descriptor 2 is standard error.
Result<LogDestination> openLogWriter(const config::Config& settings) { return openLogWriterWithStderr(settings, 2); }

}  // namespace ruvo::daemon
