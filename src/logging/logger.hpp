// Structured logger: levels, key=value attributes, derived loggers.
//
// A record is one line:
//   time=2026-01-02T03:04:05.678+01:00 level=INFO msg="mounted" component=fuse path=/x
// Values that are empty or contain blanks, '=', '"' or control characters are
// double-quoted with escapes, so standard logfmt parsers read them back.
//
// Logger is a small value: copies share the handler (sink, level, write
// lock). All methods are safe to call from any thread; the handler serialises
// writes so records never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/mutex.hpp"
#include "util/time.hpp"

namespace ruvo::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn", "error" in any letter case.
std::optional<Level> ParseLevel(std::string_view name);
// DEBUG, INFO, WARN, ERROR.
std::string_view LevelName(Level level);

// One key and its value already rendered as text.
struct Attr {
    Attr(std::string_view k, std::string_view v) : Key(k), Value(v) {}
    Attr(std::string_view k, const char* v) : Key(k), Value(v ? v : "") {}
    Attr(std::string_view k, const std::string& v) : Key(k), Value(v) {}
    Attr(std::string_view k, int v) : Key(k), Value(std::to_string(v)) {}
    Attr(std::string_view k, long v) : Key(k), Value(std::to_string(v)) {}
    Attr(std::string_view k, long long v) : Key(k), Value(std::to_string(v)) {}
    Attr(std::string_view k, unsigned v) : Key(k), Value(std::to_string(v)) {}
    Attr(std::string_view k, unsigned long v) : Key(k), Value(std::to_string(v)) {}
    Attr(std::string_view k, unsigned long long v) : Key(k), Value(std::to_string(v)) {}
    Attr(std::string_view k, double v);
    Attr(std::string_view k, bool v) : Key(k), Value(v ? "true" : "false") {}
    Attr(std::string_view k, util::Duration v) : Key(k), Value(util::FormatDuration(v)) {}
    Attr(std::string_view k, const util::Time& v) : Key(k), Value(util::FormatRFC3339Nano(v)) {}
    Attr(std::string_view k, const Error& v) : Key(k), Value(v.message()) {}

    std::string Key;
    std::string Value;
};

// Where records go. Write receives one whole record including its line feed.
class Sink {
public:
    virtual ~Sink() = default;
    virtual Status Write(std::string_view record) = 0;
};

// Writes to a file descriptor (standard error by default).
class FdSink : public Sink {
public:
    explicit FdSink(int fd = 2) : fd_(fd) {}
    Status Write(std::string_view record) override;

private:
    int fd_;
};

// Appends every record to a string (tests).
class StringSink : public Sink {
public:
    Status Write(std::string_view record) override;
    std::string Contents() const;

private:
    mutable util::Mutex mu_;
    std::string data_ RUVO_GUARDED_BY(mu_);
};

// Formats one record (without the handler's lock). Exposed for tests.
std::string FormatRecord(const util::Time& time, Level level, std::string_view msg, const std::vector<Attr>& fixed,
                         std::initializer_list<Attr> attrs);
// Appends key=value, quoting the value (or key) as described above.
void AppendPair(std::string& out, std::string_view key, std::string_view value);

class Logger {
public:
    // A logger writing records at `level` and above to `sink`.
    Logger(std::shared_ptr<Sink> sink, Level level = Level::Info);
    // Writes to standard error at info level.
    Logger();

    // A logger that adds `attrs` to every record, after those it already has.
    Logger With(std::initializer_list<Attr> attrs) const;
    Logger With(std::string_view key, std::string_view value) const { return With({Attr(key, value)}); }

    void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
    void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
    void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
    void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
    void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

    bool Enabled(Level level) const;
    // Changes the level of this logger and every logger derived from it.
    void SetLevel(Level level) const;

    // A logger that drops everything.
    static Logger Discard();

private:
    struct Handler {
        std::shared_ptr<logging::Sink> Sink;  // null: discard
        std::atomic<int> Level{0};
        util::Mutex WriteMu;  // serialises sink writes
    };
    std::shared_ptr<Handler> handler_;
    std::vector<Attr> attrs_;
};

// The process-wide default logger (standard error, info) and its replacement.
Logger Default();
void SetDefault(Logger logger);

}  // namespace ruvo::logging
