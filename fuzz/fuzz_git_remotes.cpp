// The remote list git prints, and the repository URLs in it (a cloned
// repository's configuration is outside input). Parsing must never crash,
// must give each remote name once, and must agree with the URL recogniser.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "git/git_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::set<std::string> names;
    for (const auto& r : ruvo::git::parseGitRemoteOutput(text)) {
        if (r.Name.empty() || r.URL.empty() || !names.insert(r.Name).second) std::abort();
        const auto gh = ruvo::git::parseGitHubURL(r.URL);
        if (gh.has_value() != r.IsGitHub()) std::abort();
        if (gh && (gh->Owner != r.Owner || gh->Repo != r.Repo)) std::abort();
        if (gh && (r.Owner.find('/') != std::string::npos || r.Repo.find('/') != std::string::npos)) std::abort();
    }
    if (auto gh = ruvo::git::parseGitHubURL(text)) {
        if (gh->Owner.empty() || gh->Repo.empty()) std::abort();
    }
    return 0;
}
