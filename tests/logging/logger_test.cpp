/*
 * Tests the logger's record format, level filtering and thread safety by logging into an in-memory
 * StringSink and inspecting its contents. The first test matches the exact record text and also
 * reads it back with a small local logfmt reader. The second checks that a logger made with With
 * keeps its fields and follows level changes made on the logger it came from. The third writes
 * from four threads and checks that every line is a whole record.
 */
#include "logging/logger.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace ruvo::logging {
namespace {

using namespace std::chrono_literals;

// A minimal logfmt reader: splits a record back into key/value pairs.
std::vector<std::pair<std::string, std::string>> ParseLogfmt(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    // Reads one key (stop_at_eq true) or one value starting at i, leaving i just after the closing
    // quote or on the delimiter.
    auto read = [&](bool stop_at_eq) {
        std::string v;
        if (i < line.size() && line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    const char c = line[++i];
                    if (c == 'n') v += '\n';
                    else if (c == 't') v += '\t';
                    else if (c == 'u') {
                        v += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                        i += 4;
                    } else v += c;
                } else {
                    v += line[i];
                }
                ++i;
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\n' && !(stop_at_eq && line[i] == '=')) {
                v += line[i++];
            }
        }
        return v;
    };
    while (i < line.size() && line[i] != '\n') {
        std::string k = read(true);
        // Skips the '=' the key read stopped on. The blank after the value is skipped at the end
        // of the loop.
        ++i;  // '='
        std::string v = read(false);
        out.emplace_back(k, v);
        if (i < line.size() && line[i] == ' ') ++i;
    }
    return out;
}

TEST(Logger, RecordFormatQuotesWhatLogfmtNeedsAndRoundTrips) {
    auto sink = std::make_shared<StringSink>();
    // Fields added by With come after msg and before the call's own fields, as the expected text
    // below shows.
    Logger log = Logger(sink, Level::Debug).With({{"component", "ipc"}});
    log.Info("server started", {{"socket", "/tmp/a b.sock"},
                                {"empty", ""},
                                {"eq", "a=b"},
                                {"quote", "say \"hi\""},
                                {"ctl", "line\nbreak\x01"},
                                {"n", 42},
                                {"ok", true},
                                {"wait", util::Duration(300ms)},
                                {"error", Error("open x: denied")}});
    const std::string out = sink->Contents();
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // The timestamp carries milliseconds and either Z or a numeric offset.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )")))
        << out;
    EXPECT_NE(out.find(" level=INFO msg=\"server started\" component=ipc socket=\"/tmp/a b.sock\" empty=\"\" "
                       "eq=\"a=b\" quote=\"say \\\"hi\\\"\" ctl=\"line\\nbreak\\u0001\" n=42 ok=true wait=300ms "
                       "error=\"open x: denied\"\n"),
              std::string::npos)
        << out;
    auto pairs = ParseLogfmt(out);
    // The record has 13 pairs. This lower bound only guards the indexed reads below, where ctl is
    // index 8.
    ASSERT_GE(pairs.size(), 12u);
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"msg", "server started"}));
    EXPECT_EQ(pairs[8], (std::pair<std::string, std::string>{"ctl", "line\nbreak\x01"}));
}

TEST(Logger, LevelsFilterAndDerivedLoggersShareTheHandler) {
    auto sink = std::make_shared<StringSink>();
    Logger base(sink, Level::Warn);
    Logger child = base.With("component", "fuse");
    child.Info("hidden");
    child.Warn("shown");
    // Raising the level on base after child was derived still lets child's Debug through, so the
    // two share level state rather than each holding a copy.
    base.SetLevel(Level::Debug);
    child.Debug("now shown");
    const std::string out = sink->Contents();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("level=WARN msg=shown component=fuse"), std::string::npos);
    EXPECT_NE(out.find("level=DEBUG msg=\"now shown\" component=fuse"), std::string::npos);
    EXPECT_EQ(ParseLevel("WARN"), Level::Warn);
    EXPECT_FALSE(ParseLevel("verbose"));
    Logger::Discard().Error("nothing");  // must not crash
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
    auto sink = std::make_shared<StringSink>();
    Logger log(sink);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.Info("tick", {{"thread", t}, {"i", i}});
        });
    }
    // A jthread joins when it is destroyed, so clear() waits until all 800 records are written.
    threads.clear();
    const std::string out = sink->Contents();
    size_t lines = 0;
    size_t pos = 0;
    // Each record must match as a whole line. Bytes from two records mixed into one line would
    // fail the match.
    std::regex record(R"(^time=\S+ level=INFO msg=tick thread=\d i=\d+$)");
    while (pos < out.size()) {
        const size_t nl = out.find('\n', pos);
        ASSERT_TRUE(std::regex_match(out.substr(pos, nl - pos), record)) << out.substr(pos, nl - pos);
        pos = nl + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace ruvo::logging
