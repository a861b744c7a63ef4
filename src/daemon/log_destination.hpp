// Where the daemon's log records go: the terminal, the size-rotated log file,
// or both, chosen from the settings and from whether standard error is a
// terminal.
//
//   log_file  stderr a terminal  destination
//   empty     yes                standard error only
//   empty     no                 <base>/logs/daemon.log (stderr without a base)
//   set       yes                standard error, then the file
//   set       no                 the file
//
// Thread safety: the sinks serialise their own writes.
#pragma once

#include <functional>
#include <memory>

#include "config/settings.hpp"
#include "logging/logger.hpp"
#include "util/error.hpp"

namespace ruvo::daemon {

struct LogDestination {
    std::shared_ptr<logging::Sink> Sink;
    std::function<Status()> Close;  // never empty
};

// True when the status of the open descriptor can be read and it is a
// character device.
bool isTerminal(int fd);

// Chooses the destination as in the table above. Error: "failed to open log
// file: ...".
Result<LogDestination> openLogWriter(const config::Config& settings);
// Same, with the descriptor to treat as standard error (tests).
Result<LogDestination> openLogWriterWithStderr(const config::Config& settings, int stderr_fd);

// Writes each record to `first`, then to `second`; a failure of the first
// keeps the record from the second.
class TeeSink : public logging::Sink {
public:
    TeeSink(std::shared_ptr<logging::Sink> first, std::shared_ptr<logging::Sink> second)
        : first_(std::move(first)), second_(std::move(second)) {}
    Status Write(std::string_view record) override;

private:
    std::shared_ptr<logging::Sink> first_;
    std::shared_ptr<logging::Sink> second_;
};

}  // namespace ruvo::daemon
