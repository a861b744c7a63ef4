// sample-github: serves the sample GitHub API on 127.0.0.1 until SIGINT or
// SIGTERM. The first line on standard output is the server's base URL.
//
//   sample-github [--port N] [--seed FILE] [--latency-ms N]
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "sample_github.hpp"

namespace {

constexpr const char* kUsage =
    "usage: sample-github [--port N] [--seed FILE] [--latency-ms N]\n"
    "  --port N        port on 127.0.0.1 (0, the default: any free port)\n"
    "  --seed FILE     JSON seed with repositories, issues, tokens and device-flow settings\n"
    "  --latency-ms N  delay added to every answer\n"
    "The first line written to standard output is the base URL.\n";

// from_chars takes no leading '+', the end-pointer check rejects trailing text, and the final test
// rejects negatives, so only a whole non-negative decimal passes.
bool ParseInt(std::string_view s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    // -1 stands for "not given", so a latency from the seed file stays unless the flag sets one.
    int latency = -1;
    std::string seed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Every option, known or not, takes a value, so a flag in last place is reported here
        // before anything is parsed.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "sample-github: %s needs a value\n%s", argv[i], kUsage);
            return 2;
        }
        const std::string_view value = argv[++i];
        // A port that fails to parse or is above 65535 falls through to the invalid-argument
        // message below.
        if (arg == "--port" && ParseInt(value, port) && port < 65536) continue;
        if (arg == "--latency-ms" && ParseInt(value, latency)) continue;
        if (arg == "--seed") {
            seed = value;
            continue;
        }
        std::fprintf(stderr, "sample-github: invalid argument %s %s\n%s", argv[i - 1], argv[i], kUsage);
        return 2;
    }

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // The mask is set while main is the only thread, so the server threads inherit it and SIGINT
    // or SIGTERM stays pending for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ruvo::sample::SampleGitHub server;
    if (!seed.empty()) {
        if (auto s = server.SeedFile(seed); !s) {
            std::fprintf(stderr, "sample-github: %s\n", s.error().message().c_str());
            return 1;
        }
    }
    // This runs after SeedFile, so the flag wins over a latency_ms in the seed.
    if (latency >= 0) server.SetLatency(std::chrono::milliseconds(latency));
    if (auto s = server.Start(port); !s) {
        std::fprintf(stderr, "sample-github: %s\n", s.error().message().c_str());
        return 1;
    }
    // The URL is flushed at once so a parent reading this pipe can connect without waiting for the
    // buffer to fill.
    std::printf("%s\n", server.URL().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    server.Stop();
    return 0;
}
