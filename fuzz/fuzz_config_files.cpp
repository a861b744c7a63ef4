// The settings, profiles and projects files as a user (or another tool) may
// leave them, and records holding arbitrary bytes in names, paths and keys.
// Whatever loads must save to a file that loads back to the same record, and
// a record built in memory must come back byte for byte.
//
// The first input byte picks the case: 0..2 give the rest as the text of
// config.yaml, profiles.yaml or projects.yaml; 3 builds records from the
// rest split at NUL bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/profiles.hpp"
#include "config/projects.hpp"
#include "config/settings.hpp"
#include "util/file.hpp"

namespace {

using namespace ruvo;

std::string Dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/ruvo-fuzz-config-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (d == nullptr) std::abort();
        // Loading expands "~" and honours RUVO_MOUNT_PATH: keep both fixed.
        ::setenv("HOME", d, 1);
        ::unsetenv("RUVO_MOUNT_PATH");
        return std::string(d);
    }();
    return dir;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

bool SameConfig(const config::Config& a, const config::Config& b) {
    return config::EncodeConfig(a) == config::EncodeConfig(b);
}

bool SameProfiles(const config::ProfilesConfig& a, const config::ProfilesConfig& b) {
    return a.DefaultProfile == b.DefaultProfile && a.Profiles == b.Profiles;
}

bool SameProjects(const config::Projects& a, const config::Projects& b) {
    return a.ProjectMap == b.ProjectMap && a.Order == b.Order;
}

// Writes `record` as its save would (without the flush to disk, which
// would dominate the run time), loads it back with `load` and checks the
// result against it.
template <typename T, typename Encode, typename Load, typename Same>
void RoundTrip(const T& record, const std::string& path, Encode encode, Load load, Same same) {
    Check(util::WriteFile(path, encode(record), 0600).has_value());
    auto back = load(path);
    Check(back.has_value());  // a save never writes a file that does not load
    Check(same(record, *back));
}

void FromText(uint8_t kind, std::string_view text) {
    const std::string in = Dir() + "/in.yaml";
    const std::string out = Dir() + "/out.yaml";
    Check(util::WriteFile(in, text, 0600).has_value());
    switch (kind) {
        case 0:
            if (auto c = config::LoadConfigFrom(in)) {
                RoundTrip(*c, out, config::EncodeConfig, config::LoadConfigFrom, SameConfig);
            }
            break;
        case 1:
            if (auto p = config::LoadProfilesFrom(in)) {
                RoundTrip(*p, out, config::EncodeProfiles, config::LoadProfilesFrom, SameProfiles);
            }
            break;
        case 2:
            if (auto p = config::LoadProjectsFrom(in)) {
                RoundTrip(*p, out, config::EncodeProjects, config::LoadProjectsFrom, SameProjects);
            }
            break;
    }
}

void FromFields(std::string_view rest) {
    std::vector<std::string> f;
    for (size_t pos = 0; pos <= rest.size();) {
        size_t end = rest.find('\0', pos);
        if (end == std::string_view::npos) end = rest.size();
        f.emplace_back(rest.substr(pos, end - pos));
        pos = end + 1;
    }
    auto field = [&](size_t i) -> const std::string& {
        static const std::string empty;
        return i < f.size() ? f[i] : empty;
    };
    const std::string out = Dir() + "/out.yaml";

    config::Projects projects;
    for (size_t i = 0; i + 1 < f.size(); i += 2) {
        config::Project p{field(i + 1), "/m/" + field(i), field(i) + "/.ruvo", {field(i + 1), field(i)}, i % 4 == 0};
        (void)projects.AddProject(field(i), p);
    }
    projects.Order.push_back(field(0));
    RoundTrip(projects, out, config::EncodeProjects, config::LoadProjectsFrom, SameProjects);

    config::ProfilesConfig profiles;
    profiles.DefaultProfile = field(0);
    for (size_t i = 0; i < f.size(); ++i) {
        profiles.SetProfile(field(i),
                            config::Profile{field(i + 1), {"token", field(i + 2), field(i + 3), ""}, field(i)});
    }
    RoundTrip(profiles, out, config::EncodeProfiles, config::LoadProfilesFrom, SameProfiles);

    // Paths that loading would rewrite ("~", empty) are not arbitrary bytes.
    auto path = [](const std::string& s) { return s.empty() || s[0] == '~' ? "/p" + s : s; };
    config::Config c = config::DefaultConfig();
    c.MountPath = path(field(0));
    c.LogFile = path(field(1));
    if (!field(2).empty()) c.ReleasesURL = field(2);
    RoundTrip(c, out, config::EncodeConfig, config::LoadConfigFrom, SameConfig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const uint8_t kind = data[0] % 4;
    if (kind < 3) {
        FromText(kind, rest);
    } else {
        FromFields(rest);
    }
    return 0;
}
