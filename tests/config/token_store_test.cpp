/*
 * Tests how the token store is chosen and how each store behaves. The factory cases run in fresh
 * child processes, so each one connects to its own session bus and sees its own home. The file
 * store is tested in-process against a temporary directory. The keyring store is tested against
 * one private Secret Service whose variables the whole suite puts into this process's environment.
 * The factory cases check which store is picked, that files get owner-only modes, that the keyring
 * store also reads and deletes tokens left in files, and that with no home every operation is
 * refused.
 */
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "config/token_store.hpp"
#include "support/keyring.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/file.hpp"

namespace ruvo::config {
namespace {

using ruvo::testing::PrivateKeyring;
using ruvo::testing::ProcessResult;
using ruvo::testing::RunProcess;
using ruvo::testing::ScopedEnv;
using ruvo::testing::TempDir;
using ruvo::testing::TempHome;

// Masks to the permission and special bits (07777), so a comparison with 0700u ignores the
// file-type bits. A failed stat yields 0, which then fails any mode expectation instead of
// aborting the test.
mode_t Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs the store in a fresh process with `env` added to a temporary home.
ProcessResult Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    // The child program comes first and the test's arguments follow as argv[1] onward. Standard
    // input is empty and the 30-second limit stops a stuck bus or keyring call from hanging the
    // test.
    std::vector<std::string> argv{RUVO_TOKEN_STORE_CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, "", env, std::chrono::seconds(30));
}

// The store every command picks: the keyring when one answers, the files
// under <base>/.secrets otherwise.

TEST(NewCoreTokenStore, FallsBackToFilesWithoutAKeyring) {
    // The expected paths below are all built from home.base(), which the children are expected to
    // use as the root of their .secrets directory.
    TempHome home;
    TempDir run;
    // A private bus with nothing registered as a Secret Service gives the second fallback: a bus
    // answers but no keyring does.
    PrivateKeyring bare_bus(/*with_secret_service=*/false);
    ASSERT_TRUE(bare_bus.ok());
    struct Case {
        const char* Name;
        std::string Bus;
    } cases[] = {
        {"no session bus", "unix:path=" + run.path() + "/no-bus"},
        {"a bus without a Secret Service", bare_bus.address()},
    };
    // Each case starts its own children, so the store is chosen anew for each case. The first case
    // points the bus at a socket path that does not exist inside the run directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", c.Bus},
                                                     {"XDG_RUNTIME_DIR", run.path()}};
        ProcessResult which = Child({"which"}, env);
        EXPECT_EQ(which.Out, "file:" + home.base() + "/.secrets\n") << which.Err;

        ProcessResult save = Child({"save", "github/alice", "{\"access_token\":\"gho_x\"}"}, env);
        ASSERT_EQ(save.Status, 0) << save.Err;
        EXPECT_EQ(*util::ReadFile(home.base() + "/.secrets/github/alice"), "{\"access_token\":\"gho_x\"}");
        // Every level the store creates must be owner-only: the base and the provider directory at
        // 0700, and the token file at 0600.
        EXPECT_EQ(Mode(home.base() + "/.secrets"), 0700u);
        EXPECT_EQ(Mode(home.base() + "/.secrets/github"), 0700u);
        EXPECT_EQ(Mode(home.base() + "/.secrets/github/alice"), 0600u);
        EXPECT_EQ(Child({"load", "github/alice"}, env).Out, "{\"access_token\":\"gho_x\"}");
        ASSERT_EQ(Child({"delete", "github/alice"}, env).Status, 0);
        EXPECT_EQ(Child({"load", "github/alice"}, env).Out, "<none>");
    }
}

TEST(NewCoreTokenStore, PicksTheKeyringWhenOneAnswers) {
    TempHome home;
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ok());
    // The keyring answers in this environment, so the factory must return the keychain store and
    // not the file store.
    EXPECT_EQ(Child({"which"}, keyring.env()).Out, "keychain\n");
    // What one process saves, the next one loads; nothing goes to files.
    ASSERT_EQ(Child({"save", "github/alice", "tok"}, keyring.env()).Status, 0);
    EXPECT_EQ(Child({"load", "github/alice"}, keyring.env()).Out, "tok");
    // No .secrets directory at all shows that the keyring store did not also keep a file copy.
    EXPECT_FALSE(std::filesystem::exists(home.base() + "/.secrets"));
}

// A token saved to files while the keyring had no default collection is
// still found, and deleted, once the keyring is used.
TEST(NewCoreTokenStore, TheKeyringStoreFindsTokensLeftInFiles) {
    TempHome home;
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ok());
    // The token is written straight through a file store rooted at the same base that the keyring
    // store's child will look in, before any child runs.
    ASSERT_TRUE(NewCoreFileTokenStore(home.base() + "/.secrets")->Save("github/bob", "filed"));
    EXPECT_EQ(Child({"which"}, keyring.env()).Out, "keychain\n");
    EXPECT_EQ(Child({"load", "github/bob"}, keyring.env()).Out, "filed");
    ASSERT_EQ(Child({"delete", "github/bob"}, keyring.env()).Status, 0);
    // Deleting through the keyring store must also remove the file copy. Otherwise the following
    // load would still find the token.
    EXPECT_FALSE(std::filesystem::exists(home.base() + "/.secrets/github/bob"));
    EXPECT_EQ(Child({"load", "github/bob"}, keyring.env()).Out, "<none>");
}

TEST(NewCoreTokenStore, WithoutAHomeTheFileStoreRefusesEveryOperation) {
    TempDir run;
    // Empty HOME and RUVO_HOME leave no base directory, and the missing bus forces the file store.
    // So "which" prints nothing after "file:".
    const std::map<std::string, std::string> env{{"HOME", ""},
                                                 {"RUVO_HOME", ""},
                                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run.path() + "/no-bus"},
                                                 {"XDG_RUNTIME_DIR", run.path()}};
    EXPECT_EQ(Child({"which"}, env).Out, "file:\n");
    for (const std::vector<std::string>& op :
         {std::vector<std::string>{"save", "github/a", "x"}, std::vector<std::string>{"load", "github/a"},
          std::vector<std::string>{"delete", "github/a"}}) {
        ProcessResult r = Child(op, env);
        // Status 1 and the message come from the child's failure path, which prints the error text
        // followed by a newline.
        EXPECT_EQ(r.Status, 1) << op[0];
        EXPECT_EQ(r.Err, "home directory not found\n") << op[0];
    }
}

// The file store.

class FileTokenStoreTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Members are initialised in declaration order: dir_ exists before base_ is built from it, and
    // base_ before store_ is made with it. Reordering these lines would read uninitialised values.
    std::string base_ = dir_ / ".secrets";
    std::unique_ptr<CoreFileTokenStore> store_ = NewCoreFileTokenStore(base_);
};

TEST_F(FileTokenStoreTest, MissingEntriesAreNoError) {
    auto data = store_->Load("github/never");
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_FALSE(data->has_value());
    EXPECT_TRUE(store_->Delete("github/never"));
    // Neither a Load nor a Delete of a missing key may create the base directory.
    EXPECT_FALSE(std::filesystem::exists(base_));
}

TEST_F(FileTokenStoreTest, SaveReplacesAndDeleteKeepsTheDirectory) {
    ASSERT_TRUE(store_->Save("github/bob", "first"));
    ASSERT_TRUE(store_->Save("github/bob", "second"));
    EXPECT_EQ(**store_->Load("github/bob"), "second");
    ASSERT_TRUE(store_->Delete("github/bob"));
    EXPECT_FALSE(store_->Load("github/bob")->has_value());
    // Delete removes only the token file. The provider directory it lived in stays.
    EXPECT_TRUE(std::filesystem::is_directory(base_ + "/github"));
}

TEST_F(FileTokenStoreTest, LooserModesLeftByOthersAreTightened) {
    // An older token file and directories made world-readable by hand or by
    // an older version: saving again leaves them owner-only.
    ASSERT_TRUE(util::MakeDirs(base_ + "/github", 0755));
    ::chmod(base_.c_str(), 0755);
    // The explicit chmod calls make the loose modes exact, because the process umask can narrow a
    // mode given at creation.
    ASSERT_TRUE(util::WriteFile(base_ + "/github/carol", "old", 0644));
    ::chmod((base_ + "/github/carol").c_str(), 0644);
    // One Save must tighten the file and both directories above it, not only the file it writes.
    ASSERT_TRUE(store_->Save("github/carol", "new"));
    EXPECT_EQ(Mode(base_ + "/github/carol"), 0600u);
    EXPECT_EQ(Mode(base_ + "/github"), 0700u);
    EXPECT_EQ(Mode(base_), 0700u);
    EXPECT_EQ(**store_->Load("github/carol"), "new");
}

TEST_F(FileTokenStoreTest, ReadErrorsOtherThanMissingAreReturned) {
    // A directory sits where the token file would be, so the read fails with something other than
    // "not found". That error must come back instead of an empty result.
    ASSERT_TRUE(util::MakeDirs(base_ + "/github/dir", 0700));
    auto data = store_->Load("github/dir");
    ASSERT_FALSE(data);
    // The message carries the system error text for reading a directory.
    EXPECT_NE(data.error().message().find("Is a directory"), std::string::npos) << data.error().message();
}

TEST_F(FileTokenStoreTest, KeysThatAreNotSafePathSegmentsAreRefused) {
    // A profile name becomes a file name: none may reach outside the store.
    ASSERT_TRUE(util::MakeDirs(dir_ / "outside", 0700));
    ASSERT_TRUE(util::WriteFile(dir_ / "outside/victim", "keep", 0600));
    // The keys are: empty, a trailing slash, dot segments, climbs out of the store, an absolute
    // path, an empty segment and an embedded NUL. The last one is built with an explicit length of
    // 10 so the NUL stays inside it; a plain literal would end at the NUL and give a valid-looking
    // key.
    const std::string keys[] = {"",
                                "github/",
                                "github/..",
                                "github/.",
                                "github/../../outside/victim",
                                "../outside/victim",
                                "/github/a",
                                "github//a",
                                std::string("github/a\0b", 10)};
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        auto save = store_->Save(key, "evil");
        ASSERT_FALSE(save);
        // rfind with start position 0 only matches at index 0, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(save.error().message().rfind("invalid token key ", 0), 0u) << save.error().message();
        // Load and Delete must refuse the same keys that Save refuses.
        EXPECT_FALSE(store_->Load(key));
        EXPECT_FALSE(store_->Delete(key));
    }
    // The file outside the store is unchanged, and no refused key created the base directory.
    EXPECT_EQ(*util::ReadFile(dir_ / "outside/victim"), "keep");
    EXPECT_FALSE(std::filesystem::exists(base_));
}

// The keyring store, against a private Secret Service shared by the tests
// of this process.

class KeychainTokenStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A raw pointer lives across the suite and is freed in TearDownTestSuite. setenv puts the
        // keyring's variables into this process's environment before any test's store_ is
        // constructed, so every store_ talks to this keyring.
        keyring_ = new PrivateKeyring();
        for (const auto& [k, v] : keyring_->env()) ::setenv(k.c_str(), v.c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete keyring_;
        keyring_ = nullptr;
    }
    // If the keyring failed to start, each test stops here instead of reporting confusing store
    // failures.
    void SetUp() override { ASSERT_TRUE(keyring_->ok()) << "private keyring did not start"; }

    static PrivateKeyring* keyring_;
    TempHome home_;  // the store also looks in <base>/.secrets
    // Constructed for each test after home_, so it sees the temporary home.
    CoreKeychainTokenStore store_;
};

PrivateKeyring* KeychainTokenStoreTest::keyring_ = nullptr;

TEST_F(KeychainTokenStoreTest, SavesLoadsAndDeletesEntriesOthersCanSee) {
    EXPECT_TRUE(IsKeychainAvailable());
    // A realistic JSON record stored as an opaque string. Load must return it byte for byte.
    const std::string record = "{\"access_token\":\"gho_abc\",\"expires_at\":\"0001-01-01T00:00:00Z\"}";
    ASSERT_TRUE(store_.Save("github/alice", "older"));
    // The second Save must replace the first entry; the search below checks that "older" is gone.
    ASSERT_TRUE(store_.Save("github/alice", record));
    EXPECT_EQ(**store_.Load("github/alice"), record);

    // What a keyring manager shows: one entry, labelled with key and service.
    ProcessResult search =
        keyring_->Run({"secret-tool", "search", "--all", "service", "ruvo", "username", "github/alice"});
    // Both streams are joined so the checks do not depend on which stream secret-tool prints each
    // line to.
    const std::string shown = search.Out + search.Err;
    EXPECT_NE(shown.find("label = Password for 'github/alice' on 'ruvo'"), std::string::npos) << shown;
    EXPECT_NE(shown.find("attribute.service = ruvo"), std::string::npos) << shown;
    EXPECT_NE(shown.find("attribute.username = github/alice"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("older"), std::string::npos) << "saving must replace the entry: " << shown;
    EXPECT_EQ(keyring_->Run({"secret-tool", "lookup", "service", "ruvo", "username", "github/alice"}).Out, record);

    ASSERT_TRUE(store_.Delete("github/alice"));
    EXPECT_FALSE(store_.Load("github/alice")->has_value());
    // A non-zero lookup status shows the entry is gone from the Secret Service itself, not only
    // from this store's view.
    EXPECT_NE(keyring_->Run({"secret-tool", "lookup", "service", "ruvo", "username", "github/alice"}).Status, 0);
}

TEST_F(KeychainTokenStoreTest, MissingEntriesAreNoErrorAndOthersAreRead) {
    auto data = store_.Load("github/nobody");
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_FALSE(data->has_value());
    EXPECT_TRUE(store_.Delete("github/nobody"));
    // An entry another tool wrote with the same attributes is ours to read.
    ASSERT_EQ(keyring_->Run({"secret-tool", "store", "--label=x", "service", "ruvo", "username", "github/dave"}, "tok")
                  .Status,
              0);
    EXPECT_EQ(**store_.Load("github/dave"), "tok");
    // The keyring store refuses this unsafe key too, even though it writes no files here.
    EXPECT_FALSE(store_.Save("github/..", "x"));
}

}  // namespace
}  // namespace ruvo::config
