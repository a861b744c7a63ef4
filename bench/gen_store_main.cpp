// ruvo-gen-store [--spread] <store dir> <count> [owner/repo]: fills a shadow
// store with generated issues of the github provider and writes its
// .path-index.json. --spread gives issues of varying length, two thirds open
// (bench::SpreadOptions); without it every issue has the same shape.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/issue_generator.hpp"

// Arguments other than --spread are positional wherever the flag stands: the store dir, the count,
// then an optional owner/repo. Exit code 2 marks bad usage, 1 a failure while writing.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    bool spread = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--spread")
            spread = true;
        else
            args.push_back(argv[i]);
    }
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: ruvo-gen-store [--spread] <store dir> <count> [owner/repo]\n");
        return 2;
    }
    const std::string dir = args[0];
    // atoi yields 0 for text that is not a number, so such a count writes no issues and still
    // reports success.
    const int count = std::atoi(args[1].c_str());
    ruvo::bench::GeneratorOptions opts = spread ? ruvo::bench::SpreadOptions(count) : ruvo::bench::GeneratorOptions{};
    // Set after the options are chosen so the count applies in both modes; otherwise the plain
    // options would keep their default of 10,000.
    opts.Count = count;
    std::string owner = "acme", repo = "widgets";
    if (args.size() == 3) {
        const std::string pair = args[2];
        // Split at the first slash: "acme/widgets" gives owner "acme" and repo "widgets", and
        // "a/b/c" gives repo "b/c".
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
    // The index is written only after every issue is stored; if either persisting step fails, the
    // program exits with 1.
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
