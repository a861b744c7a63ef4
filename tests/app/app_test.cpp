// The provider assembly: configuration records in, providers and poll
// targets out, with real credentials objects, a real store in a temp
// directory and the sample GitHub server for the fetcher and the polls.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include "core/item.hpp"
#include "github/provider.hpp"
#include "store/shadow_store.hpp"
#include "support/github_server.hpp"
#include "support/temp_dir.hpp"

namespace ruvo::app {
namespace {

using testing::SampleGitHubServer;

// Builds a profile that authenticates with the sample server's fixed token. The provider name
// defaults to "github", and the polling test passes "" through it.
config::Profile TokenProfile(std::string provider = "github") {
    config::Profile p;
    p.Provider = std::move(provider);
    p.Credentials.AuthMethod = "token";
    p.Credentials.Token = SampleGitHubServer::kToken;
    return p;
}

// Each test starts with one "default" token profile and two issues in octo/hello: "First", which
// is open, and "Second", which is closed. The fetcher test relies on these having IDs "1" and "2"
// in that order.
class AppTest : public ::testing::Test {
public:
    // Hosts is built from GitHub.URL(). Members initialize in declaration order, so GitHub must
    // stay declared before Hosts.
    AppTest() : Hosts(GitHub.URL()) {
        Profiles.DefaultProfile = "default";
        Profiles.Profiles["default"] = TokenProfile();
        GitHub->AddIssue("octo", "hello", {.Title = "First"});
        GitHub->AddIssue("octo", "hello", {.Title = "Second", .State = "closed"});
    }

    // The name goes into Projects.Order as well as the map, so projects are visited in the order
    // they were added. The Polling block is set only when `enabled` is given; otherwise the
    // project keeps its default.
    void AddProject(const std::string& name, const std::string& repository, std::vector<std::string> profiles,
                    std::optional<bool> enabled = std::nullopt) {
        config::Project p;
        p.Repository = repository;
        p.Profiles = std::move(profiles);
        if (enabled) p.Polling = config::PollingConfig{.Enabled = enabled};
        Projects.ProjectMap[name] = p;
        Projects.Order.push_back(name);
    }

    // The default providers must be registered before Initialize, because each profile's provider
    // name is looked up in that registry. An unregistered name fails as "unknown provider".
    Status Init(App& a) {
        a.RegisterDefaultProviders();
        return a.Initialize(util::Context::Background(), Profiles, Projects, nullptr, Store,
                            logging::Logger::Discard());
    }

    SampleGitHubServer GitHub;
    testing::ScopedGitHubHosts Hosts;
    testing::TempDir Dir;
    // Depends on Dir, which is declared just above, so the temporary directory exists before the
    // "<dir>/shadow" path is built.
    std::shared_ptr<store::ShadowStore> Store = std::make_shared<store::ShadowStore>(Dir.path() + "/shadow");
    config::ProfilesConfig Profiles;
    config::Projects Projects;
    // Starts from the defaults. The polling test later turns polling off globally through this
    // member.
    config::Config Settings = config::DefaultConfig();
};

// Only the first slash splits, so "a/b/c" gives owner "a" and repo "b/c". An empty owner or repo
// is an error, and only the case with no slash carries the "(expected owner/repo)" hint.
TEST(ParseRepository, SplitsAtTheFirstSlash) {
    struct Case {
        const char* Text;
        const char* Owner;
        const char* Repo;
        const char* Error;
    };
    const Case cases[] = {
        {"octo/hello", "octo", "hello", nullptr},
        {"a/b/c", "a", "b/c", nullptr},
        {"hello", nullptr, nullptr, "invalid repository format: hello (expected owner/repo)"},
        {"/hello", nullptr, nullptr, "invalid repository format: /hello"},
        {"hello/", nullptr, nullptr, "invalid repository format: hello/"},
    };
    for (const auto& c : cases) {
        auto r = ParseRepository(c.Text);
        if (c.Error != nullptr) {
            ASSERT_FALSE(r.has_value()) << c.Text;
            EXPECT_EQ(r.error().message(), c.Error);
        } else {
            ASSERT_TRUE(r.has_value()) << c.Text;
            EXPECT_EQ(r->first, c.Owner);
            EXPECT_EQ(r->second, c.Repo);
        }
    }
}

// Registering a name twice keeps the last factory, and List still shows the name once. Get returns
// the factory together with a found flag.
TEST(ProviderRegistry, RegistersReplacesAndLists) {
    auto registry = core::NewProviderRegistry();
    EXPECT_FALSE(registry->Get("github").second);
    auto first = github::NewFactory();
    auto second = github::NewFactory();
    registry->Register("github", first);
    registry->Register("github", second);
    auto [factory, found] = registry->Get("github");
    EXPECT_TRUE(found);
    EXPECT_EQ(factory, second);
    EXPECT_EQ(registry->List(), std::vector<std::string>{"github"});
}

// Projects and profiles that cannot give a provider: skipped where that is
// harmless, the whole step fails where the configuration is wrong.
TEST_F(AppTest, InitializeSkipsOrFailsAsTheConfigurationDeserves) {
    // "orphan" names a missing profile and "bare" names none. Both are skipped without failing, so
    // only hello yields a provider and FailedProject stays empty.
    AddProject("hello", "octo/hello", {"default"});
    AddProject("orphan", "octo/orphan", {"removed"});  // profile no longer in profiles.yaml
    AddProject("bare", "octo/bare", {});
    App a;
    ASSERT_TRUE(Init(a).has_value());
    ASSERT_EQ(a.Providers().size(), 1u);
    auto* gh = dynamic_cast<github::GitHubProvider*>(a.Providers()[0].get());
    ASSERT_NE(gh, nullptr);
    EXPECT_EQ(gh->Owner() + "/" + gh->Repo(), "octo/hello");
    EXPECT_EQ(a.FailedProject(), "");

    // ProvidersBefore counts the providers built before the failure. It is 0 when the shared
    // default profile breaks hello itself, and 1 when hello succeeds and the added "broken"
    // project fails after it.
    struct Case {
        const char* Name;
        std::function<void(AppTest&)> Setup;
        const char* Error;
        size_t ProvidersBefore;
    };
    const Case cases[] = {
        {"gitlab", [](AppTest& t) { t.Profiles.Profiles["default"].Provider = "gitlab"; },
         "unknown provider gitlab for profile default", 0},
        {"no token", [](AppTest& t) { t.Profiles.Profiles["default"].Credentials.Token.clear(); },
         "failed to get credentials for profile default: token is required for auth_method 'token'", 0},
        {"failing command",
         [](AppTest& t) {
             // The command exits with status 3. The error surfaces when the provider for hello is
             // created, not at the credentials step as for the missing token.
             t.Profiles.Profiles["default"].Credentials = {.AuthMethod = "token_command", .TokenCommand = "exit 3"};
         },
         "failed to create provider for project hello: failed to get token: token command failed: exit status 3", 0},
        {"bad repository", [](AppTest& t) { t.AddProject("broken", "nowhere", {"default"}); },
         "invalid repository for project broken: invalid repository format: nowhere (expected owner/repo)", 1},
    };
    for (const auto& c : cases) {
        // Each case changes the fixture's configuration. The copies are put back afterwards so
        // that one case does not leak into the next.
        const auto savedProfiles = Profiles;
        const auto savedProjects = Projects;
        c.Setup(*this);
        App b;
        auto s = Init(b);
        ASSERT_FALSE(s.has_value()) << c.Name;
        EXPECT_EQ(s.error().message(), c.Error) << c.Name;
        EXPECT_EQ(b.Providers().size(), c.ProvidersBefore) << c.Name;
        EXPECT_NE(b.FailedProject(), "") << c.Name;
        Profiles = savedProfiles;
        Projects = savedProjects;
    }
}

// Three providers are built, one per project, including the disabled "quiet". Only enabled
// projects get poll targets, and the two projects on octo/hello both poll through the provider
// built first.
TEST_F(AppTest, SetupPollingGivesOneTargetPerEnabledProjectFromTheFirstMatchingProvider) {
    Profiles.Profiles["work"] = TokenProfile();
    Profiles.Profiles["empty"] = TokenProfile("");  // no provider: github all the same
    AddProject("hello", "octo/hello", {"default"});
    AddProject("hello-again", "octo/hello", {"work"});
    AddProject("quiet", "octo/quiet", {"empty"}, false);
    App a;
    ASSERT_TRUE(Init(a).has_value());
    ASSERT_EQ(a.Providers().size(), 3u);
    std::vector<std::string> changed;
    // The callback receives the name of each project whose poll changed something.
    ASSERT_TRUE(a.SetupPolling(Settings, Projects, logging::Logger::Discard(), [&](const std::string& p) {
                     changed.push_back(p);
                 }).has_value());
    auto scheduler = a.Scheduler();
    ASSERT_NE(scheduler, nullptr);

    // Both projects of octo/hello poll through the provider built first.
    ASSERT_TRUE(scheduler->RunNow(util::Context::Background(), "hello").has_value());
    ASSERT_TRUE(scheduler->RunNow(util::Context::Background(), "hello-again").has_value());
    EXPECT_EQ(changed, std::vector<std::string>{"hello"}) << "the second poll found nothing new";
    // Items are listed by provider, owner, repo and service. Polling stored both the open and the
    // closed issue, while an unfiltered fetcher List, shown in the next test, returns only the
    // open one.
    auto items = Store->ListItems("github", "octo", "hello", "issues");
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->size(), 2u);
    // A disabled project gets no target, so the scheduler does not know it by name.
    auto quiet = scheduler->RunNow(util::Context::Background(), "quiet");
    ASSERT_FALSE(quiet.has_value());
    EXPECT_EQ(quiet.error().message(), "unknown project: quiet");

    // Everything disabled: no scheduler.
    Settings.Polling = config::PollingConfig{.Enabled = false};
    // With polling off globally, SetupPolling still succeeds but creates no scheduler.
    App b;
    ASSERT_TRUE(Init(b).has_value());
    ASSERT_TRUE(b.SetupPolling(Settings, Projects, logging::Logger::Discard()).has_value());
    EXPECT_EQ(b.Scheduler(), nullptr);
}

// With a null store the provider is still built but gets no poll target, so no scheduler exists.
// The fetcher then talks to the sample server directly.
TEST_F(AppTest, ProviderWithoutStoreGivesNoTargetAndAFetcherReadsGitHub) {
    AddProject("hello", "octo/hello", {"default"});
    App a;
    a.RegisterDefaultProviders();
    ASSERT_TRUE(
        a.Initialize(util::Context::Background(), Profiles, Projects, nullptr, nullptr, logging::Logger::Discard())
            .has_value());
    ASSERT_TRUE(a.SetupPolling(Settings, Projects, logging::Logger::Discard()).has_value());
    EXPECT_EQ(a.Scheduler(), nullptr);

    const auto& provider = a.Providers().at(0);
    EXPECT_EQ(provider->Name(), "github");
    ASSERT_EQ(provider->Services().size(), 1u);
    auto fetcher = provider->Services()[0]->Fetcher();
    EXPECT_EQ(provider->Services()[0]->Name(), "issues");

    // A null filter lists only open issues, giving "First". The closed filter below returns the
    // issue with ID "2".
    auto open = fetcher->List(util::Context::Background(), nullptr);
    ASSERT_TRUE(open.has_value()) << open.error().message();
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0]->Title(), "First");
    github::IssueFilter closed;
    closed.State = "closed";
    auto listed = fetcher->List(util::Context::Background(), &closed);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]->ID(), "2");

    // The comment is added after the fetcher exists, and Get returns the issue together with its
    // comments.
    ASSERT_TRUE(GitHub->AddComment("octo", "hello", 1, {.Body = "hi"}).has_value());
    auto one = fetcher->Get(util::Context::Background(), "1");
    ASSERT_TRUE(one.has_value());
    auto* item = dynamic_cast<github::GitHubIssueItem*>(one->get());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Comments().size(), 1u);
    // Only the message prefix is checked (rfind at 0). "1x" fails as an invalid number, and "99",
    // which the server does not have, fails as a failed get.
    auto bad = fetcher->Get(util::Context::Background(), "1x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message().rfind("invalid issue number: ", 0), 0u) << bad.error().message();
    auto missing = fetcher->Get(util::Context::Background(), "99");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message().rfind("failed to get issue: ", 0), 0u) << missing.error().message();
}

}  // namespace
}  // namespace ruvo::app
