/*
 * Renders log records as logfmt lines and delivers them through a handler shared by every copy of
 * a Logger. Log checks the level, formats the whole line with FormatRecord outside any lock, then
 * holds WriteMu only for the sink write, so formatting runs in parallel while lines never
 * interleave. For each key and each value, AppendPair asks NeedsQuoting whether quoting is needed
 * and leaves the escaping to AppendQuoted. SetLevel through any copy changes all copies, while
 * With extends only the copy's own attribute list. The default logger lives in a function-local
 * static guarded by g_default_mu.
 */
#include "logging/logger.hpp"

#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/errorf.hpp"
#include "util/file.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace ruvo::logging {

// Lower-cases the name first so that "WARN" and "Warn" both parse; anything else, "warning"
// included, gives nullopt.
std::optional<Level> ParseLevel(std::string_view name) {
    const std::string lower = util::ToLower(name);
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn") return Level::Warn;
    if (lower == "error") return Level::Error;
    return std::nullopt;
}

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    // Reached only for values outside the four enumerators, e.g. static_cast<Level>(1), which then
    // print as INFO.
    return "INFO";
}

Attr::Attr(std::string_view k, double v) : Key(k), Value(fmt::format("{}", v)) {}

namespace {

// True for empty text, space, ASCII controls, DEL, '=', '"', malformed UTF-8, and Unicode blanks
// or C1 controls. For example, "a b" and "x=1" get quoted but "/x" does not; a backslash alone
// does not force quoting.
bool NeedsQuoting(std::string_view s) {
    if (s.empty()) return true;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c <= 0x20 || c == '=' || c == '"' || c == 0x7F) return true;
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = util::DecodeRune(s, i, cp);
        // A zero length marks malformed UTF-8; quoting it lets AppendQuoted replace the bad bytes
        // with U+FFFD.
        if (n == 0) return true;
        // Non-ASCII blanks and C1 controls.
        if ((cp >= 0x80 && cp <= 0xA0) || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
            cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF) {
            return true;
        }
        i += n;
    }
    return false;
}

// Double-quotes a value with the escapes every logfmt reader knows (quote,
// backslash, \n, \r, \t, and \u00XX for other control characters).
// Invalid UTF-8 becomes U+FFFD.
void AppendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            uint32_t cp = 0;
            const size_t n = util::DecodeRune(s, i, cp);
            if (n == 0) {
                out += "\xef\xbf\xbd";
                // Advances one byte only, so decoding resumes at the very next byte after a
                // malformed one.
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
    // Pairs are separated by one space, and the first pair of a record has none before it.
    if (!out.empty()) out.push_back(' ');
    if (NeedsQuoting(key)) {
        AppendQuoted(out, key);
    } else {
        out.append(key);
    }
    out.push_back('=');
    if (NeedsQuoting(value)) {
        AppendQuoted(out, value);
    } else {
        out.append(value);
    }
}

// Fields appear in a set order: time, level and msg first, then the logger's With attributes, then
// this call's. Duplicate keys are all written, not merged.
std::string FormatRecord(const util::Time& time, Level level, std::string_view msg, const std::vector<Attr>& fixed,
                         std::initializer_list<Attr> attrs) {
    std::string out;
    out.reserve(128);
    AppendPair(out, "time", util::FormatRFC3339Millis(time));
    AppendPair(out, "level", LevelName(level));
    AppendPair(out, "msg", msg);
    for (const auto& a : fixed) AppendPair(out, a.Key, a.Value);
    for (const auto& a : attrs) AppendPair(out, a.Key, a.Value);
    out.push_back('\n');
    return out;
}

// Fails with "write log record: <reason>".
Status FdSink::Write(std::string_view record) { return util::WriteAll(fd_, record, "log record"); }

Status StringSink::Write(std::string_view record) {
    util::MutexLock lock(mu_);
    data_.append(record);
    return Ok();
}

std::string StringSink::Contents() const {
    util::MutexLock lock(mu_);
    return data_;
}

Logger::Logger(std::shared_ptr<Sink> sink, Level level) : handler_(std::make_shared<Handler>()) {
    handler_->Sink = std::move(sink);
    handler_->Level = static_cast<int>(level);
}

Logger::Logger() : Logger(std::make_shared<FdSink>(2)) {}

// A null sink makes Enabled false at every level, so Log returns before formatting anything.
Logger Logger::Discard() { return Logger(nullptr, Level::Error); }

Logger Logger::With(std::initializer_list<Attr> attrs) const {
    // The copy shares handler_ with the original, so only attrs_ differs between them.
    Logger l = *this;
    l.attrs_.insert(l.attrs_.end(), attrs.begin(), attrs.end());
    return l;
}

bool Logger::Enabled(Level level) const {
    // The level is read without the write lock, so a concurrent SetLevel affects any record that
    // checks after the store.
    return handler_->Sink != nullptr && static_cast<int>(level) >= handler_->Level.load(std::memory_order_relaxed);
}

void Logger::SetLevel(Level level) const { handler_->Level = static_cast<int>(level); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (!Enabled(level)) return;
    // The timestamp is taken before the lock, so under contention records may reach the sink
    // slightly out of time order.
    const std::string record = FormatRecord(util::Time::NowLocal(), level, msg, attrs_, attrs);
    util::MutexLock lock(handler_->WriteMu);
    (void)handler_->Sink->Write(record);  // a logger has nowhere to report its own failures
}

namespace {

util::Mutex g_default_mu;
Logger& DefaultSlot() RUVO_REQUIRES(g_default_mu) {
    static Logger logger;
    return logger;
}

}  // namespace

// Returns a copy, so a caller keeps its logger even if SetDefault later replaces the slot.
Logger Default() {
    util::MutexLock lock(g_default_mu);
    return DefaultSlot();
}

void SetDefault(Logger logger) {
    util::MutexLock lock(g_default_mu);
    DefaultSlot() = std::move(logger);
}

}  // namespace ruvo::logging
