// ruvo-gen-store <store dir> <count> [owner/repo]: fills a shadow store with
// generated issues of the github provider and writes its .path-index.json.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/issue_generator.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: ruvo-gen-store <store dir> <count> [owner/repo]\n");
        return 2;
    }
    const std::string dir = argv[1];
    ruvo::bench::GeneratorOptions opts;
    opts.Count = std::atoi(argv[2]);
    std::string owner = "acme", repo = "widgets";
    if (argc == 4) {
        const std::string pair = argv[3];
        const size_t slash = pair.find('/');
        if (slash == std::string::npos) {
            std::fprintf(stderr, "owner/repo expected, got %s\n", pair.c_str());
            return 2;
        }
        owner = pair.substr(0, slash);
        repo = pair.substr(slash + 1);
    }
    ruvo::store::ShadowStoreOptions so;
    so.Logger = ruvo::logging::Logger::Discard();
    ruvo::store::ShadowStore store(dir, so);
    ruvo::github::PathIndex index(ruvo::github::PathIndexFile(dir, "github", owner, repo));
    if (auto s = ruvo::bench::GenerateStore(store, "github", owner, repo, opts, &index); !s) {
        std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
        return 1;
    }
    if (auto s = index.EnsurePersisted(); !s) {
        std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
        return 1;
    }
    if (auto s = index.Persist(); !s) {
        std::fprintf(stderr, "Error: %s\n", s.error().message().c_str());
        return 1;
    }
    std::printf("wrote %d issues to %s/github/%s/%s\n", opts.Count, dir.c_str(), owner.c_str(), repo.c_str());
    return 0;
}
