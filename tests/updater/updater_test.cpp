// The updater against a releases endpoint on 127.0.0.1 serving real tar.gz
// archives and checksum files made here with tar, gzip and sha256sum.
#include "updater/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/tar_gz.hpp"
#include "util/file.hpp"
#include "util/sha256.hpp"

namespace ruvo::updater {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ReleaseServer;
using testing::RunProcess;
using ::testing::StartsWith;
using testing::TempDir;

TEST(Version, Compare) {
    struct Case {
        const char* A;
        const char* B;
        int Want;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},    {"1.2.3-rc1", "1.2.3", 0}, {"1.10.0", "1.9.0", 1},
        {"v1.1.0", "1.1.0", 0}, {"1.1.0", "1.2.0", -1},    {"2", "1.9.9", 1},
        {"1.x.0", "1.0.0", 0},  {"1.2.3.4", "1.2.0", 0},   {"0.9.10", "0.9.9", 1},
    };
    for (const auto& c : cases) {
        // Each case also runs with its arguments swapped and the sign of Want flipped, so the
        // table lists each pair only once.
        EXPECT_EQ(compareVersions(c.A, c.B), c.Want) << c.A << " vs " << c.B;
        EXPECT_EQ(compareVersions(c.B, c.A), -c.Want) << c.B << " vs " << c.A;
    }
}

// Accepted texts are dot-separated digit groups with an optional hyphen suffix of letters, digits,
// dots and hyphens; the refused ones include a "v" prefix, empty groups, a bare trailing hyphen,
// path, query and fragment characters, blanks, a newline and underscores.
TEST(Version, OnlyVersionTextsGoIntoAddressesAndNames) {
    for (const char* good : {"1", "1.2.0", "10.20.30", "1.2.0-rc1", "1.2.0-rc.1", "1.2.0-beta-2", "0.0.1-A.b-C"}) {
        EXPECT_TRUE(ValidateVersion(good)) << good;
    }
    for (const char* bad : {"", "v1.2.0", "1..2", ".1", "1.", "1.2.0-", "1.2.0/../../x", "1.2.0?x=1", "1.2.0#",
                            "1.2 .0", "1.2.0-rc/1", "1.2.0\n", "latest", "-rc1", "1.2.0_linux"}) {
        auto s = ValidateVersion(bad);
        ASSERT_FALSE(s) << bad;
        // Every refusal, whatever the cause, carries the same leading text.
        EXPECT_THAT(s.error().message(), StartsWith("invalid version ")) << bad;
    }
}

TEST(Platform, FileNames) {
    const Platform p{"linux", "amd64"};
    // The archive name carries version, OS and architecture; the checksum file name carries only
    // the version, so one checksum file serves every platform.
    EXPECT_EQ(p.ArchiveFilename("1.2.0"), "ruvo_1.2.0_linux_amd64.tar.gz");
    EXPECT_EQ(p.ChecksumFilename("1.2.0"), "ruvo_1.2.0_checksums.txt");
}

// A work directory with files to pack.
class ArchiveTest : public ::testing::Test {
protected:
    // Returns through EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
    // functions returning void; entries are packed from src in the listed order.
    std::string Pack(const std::string& name, const std::vector<std::string>& entries) {
        const std::string out = dir_ / name;
        EXPECT_TRUE(testing::MakeTarGz(out, dir_ / "src", entries));
        return out;
    }
    void File(const std::string& rel, const std::string& content) {
        // Creates the parent directories first so nested names such as bin/ruvo can be written.
        ASSERT_TRUE(util::MakeDirs(util::DirName(dir_ / ("src/" + rel)), 0755));
        ASSERT_TRUE(util::WriteFile(dir_ / ("src/" + rel), content, 0644));
    }
    void Link(const std::string& rel, const std::string& target) {
        // The target is stored as given and need not exist, so a link can point anywhere, here
        // outside the work directory.
        ASSERT_EQ(::symlink(target.c_str(), (dir_ / ("src/" + rel)).c_str()), 0);
    }
    TempDir dir_;
};

TEST_F(ArchiveTest, TakesOnlyTheRegularFileNamedRuvo) {
    File("bin/ruvo", "the program");
    File("README", "text");
    File("payload", "linked");
    Link("ruvo", "/etc/passwd");
    ASSERT_TRUE(util::MakeDirs(dir_ / "src/hard", 0755));
    // With payload packed before hard/ruvo, tar stores the second name as a link entry to the
    // first.
    ASSERT_EQ(::link((dir_ / "src/payload").c_str(), (dir_ / "src/hard/ruvo").c_str()), 0);
    struct Case {
        const char* Name;
        std::vector<std::string> Entries;
        const char* Want;  // content; nullptr: not found
    };
    // The extractor matches on the last path component, so bin/ruvo answers a request for "ruvo",
    // and entries are scanned in archive order.
    const Case cases[] = {
        {"nested.tar.gz", {"README", "bin/ruvo"}, "the program"},
        // A link named ruvo is skipped, never followed; the regular file after it counts.
        {"link-first.tar.gz", {"ruvo", "bin/ruvo"}, "the program"},
        {"link-only.tar.gz", {"ruvo", "README"}, nullptr},
        // A hard link entry named ruvo carries no content of its own.
        {"hardlink.tar.gz", {"payload", "hard/ruvo"}, nullptr},
        {"none.tar.gz", {"README"}, nullptr},
    };
    for (const auto& c : cases) {
        const std::string archive = Pack(c.Name, c.Entries);
        const std::string out = dir_ / (std::string(c.Name) + ".out");
        auto s = ExtractFile(archive, "ruvo", out);
        if (c.Want) {
            ASSERT_TRUE(s) << c.Name << ": " << s.error().message();
            EXPECT_EQ(util::ReadFile(out).value_or(""), c.Want) << c.Name;
            struct stat st {};
            ASSERT_EQ(::lstat(out.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The source was written with mode 0644, yet the output must come out 0755, so the
            // extractor sets the mode itself rather than copying it.
            EXPECT_EQ(st.st_mode & 0777, 0755u) << c.Name;
        } else {
            ASSERT_FALSE(s) << c.Name;
            EXPECT_TRUE(s.error().Is(ErrEntryNotFound)) << c.Name << ": " << s.error().message();
            // A failed search must leave no partial output file behind.
            EXPECT_FALSE(std::filesystem::exists(out)) << c.Name;
        }
    }
    // Never written through something already at the output path.
    ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (dir_ / "planted").c_str()), 0);
    // planted is a symlink to a victim path that does not exist yet; extraction must fail rather
    // than create the victim through it.
    EXPECT_FALSE(ExtractFile(dir_ / "nested.tar.gz", "ruvo", dir_ / "planted"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "victim"));
    // Not gzip: refused.
    ASSERT_EQ(RunProcess({"tar", "-cf", dir_ / "plain.tar", "-C", dir_ / "src", "bin/ruvo"}).Status, 0);
    auto plain = ExtractFile(dir_ / "plain.tar", "ruvo", dir_ / "plain.out");
    ASSERT_FALSE(plain);
    EXPECT_THAT(plain.error().message(), HasSubstr("not a gzip-compressed tar archive"));
}

TEST_F(ArchiveTest, ChecksumFile) {
    File("a.tar.gz", "archive bytes");
    const std::string archive = dir_ / "src/a.tar.gz";
    // The expected digest is computed in-process from the same bytes written to the archive file.
    const std::string digest = util::Sha256Hex("archive bytes");
    struct Case {
        std::string Sums;
        std::string Error;  // empty: verified
    };
    const std::string other(64, '0');
    // The cases cover: a line from sha256sum itself; blank lines, leading blanks and mixed tabs
    // and spaces around the fields, which are skipped; a mismatch, whose message aligns expected
    // and actual on separate lines; an upper-case digest; names that differ, including
    // "./a.tar.gz", which must match exactly; and an empty file.
    const Case cases[] = {
        {testing::Sha256SumLine(dir_ / "src", "a.tar.gz"), ""},
        {"\n  " + other + "  b.tar.gz\n\n\t" + digest + " \t a.tar.gz  \n", ""},
        {other + "  a.tar.gz\n", "checksum verification failed:\n  expected: " + other + "\n  actual:   " + digest +
                                     "\nThe downloaded file may be corrupted"},
        // Digests compare exactly.
        {[&] {
             std::string upper = digest;
             // toupper takes its argument as unsigned char to keep bytes above 0x7f out of
             // undefined behavior.
             for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return upper + "  a.tar.gz\n";
         }(),
         "checksum verification failed:"},
        {digest + "  b.tar.gz\n" + digest + "  ./a.tar.gz\n",
         "checksum entry for a.tar.gz not found in checksums file"},
        {"", "checksum entry for a.tar.gz not found in checksums file"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(util::WriteFile(dir_ / "sums.txt", c.Sums, 0644));
        auto s = verifyChecksum(archive, dir_ / "sums.txt", "a.tar.gz");
        if (c.Error.empty()) {
            // gtest builds the streamed text only when the expectation fails, so error() is read
            // only when s holds an error.
            EXPECT_TRUE(s) << c.Sums << s.error().message();
        } else {
            ASSERT_FALSE(s) << c.Sums;
            EXPECT_THAT(s.error().message(), StartsWith(c.Error));
        }
    }
    // A missing archive fails when the archive is opened, before the checksum file is consulted;
    // sums.txt still holds the last case.
    auto missing = verifyChecksum(dir_ / "nope.tar.gz", dir_ / "sums.txt", "nope.tar.gz");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), StartsWith("failed to open archive for checksum: "));
}

// An installed executable in a directory of its own and a releases endpoint.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(util::MakeDirs(dir_ / "install", 0755));
        ASSERT_TRUE(util::MakeDirs(dir_ / "download", 0700));
        ASSERT_TRUE(util::MakeDirs(dir_ / "pack", 0755));
        ASSERT_TRUE(util::WriteFile(binary_, "old program", 0755));
    }

    // The base address ends in a slash here, while the HTTP 404 case in CheckForUpdate passes one
    // without, so both forms are used; a null client leaves the choice of client to Updater.
    Updater Make(std::string current = "1.1.0", std::shared_ptr<util::HttpClient> http = nullptr) {
        return Updater(server_.URL() + "/", std::move(current), binary_, CurrentPlatform(), std::move(http));
    }
    std::string ArchiveName(const std::string& v) { return CurrentPlatform().ArchiveFilename(v); }
    // A non-null sums is published as the checksum file's content, which lets a case serve a wrong
    // digest or an unrelated name.
    void Release(const std::string& v, const std::string& program, const std::string* sums = nullptr) {
        ASSERT_TRUE(util::WriteFile(dir_ / "pack/ruvo", program, 0755));
        ASSERT_TRUE(testing::Publish(server_, dir_.path(), v, ArchiveName(v), dir_ / "pack", {"ruvo"}, sums));
    }
    std::vector<std::string> Listing(const std::string& d) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
        // directory_iterator yields entries in an unspecified order, so names are sorted before
        // comparison.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
    ReleaseServer server_;
    // Declared after dir_, so dir_ is already constructed when this initializer runs; destruction
    // runs in reverse, stopping the server before the directory is removed.
    std::string binary_ = dir_ / "install/ruvo";
};

TEST_F(UpdaterTest, CheckForUpdate) {
    struct Case {
        const char* Body;
        const char* Current;
        const char* Latest;
        bool Has;
    };
    // The server's body is trimmed and stripped of a leading "v", as is the current version; an
    // update is reported only for a strictly higher version, so 1.2.0-rc1 against 1.2.0 compares
    // equal and gives none.
    const Case cases[] = {
        {"1.1.0\n", "1.1.0", "1.1.0", false},       {"  v1.2.0 \r\n", "1.1.0", "1.2.0", true},
        {"1.2.0", "v1.1.0", "1.2.0", true},         {"1.0.9", "1.1.0", "1.0.9", false},
        {"1.2.0-rc1", "1.2.0", "1.2.0-rc1", false},
    };
    for (const auto& c : cases) {
        // Each Put replaces the body served at that path, so the cases can share one server.
        server_.Put("/latest/version.txt", c.Body);
        auto info = Make(c.Current).CheckForUpdate(util::Context::Background());
        ASSERT_TRUE(info) << c.Body << info.error().message();
        EXPECT_EQ(info->LatestVersion, c.Latest);
        EXPECT_EQ(info->HasUpdate, c.Has) << c.Body;
    }
    struct Bad {
        const char* Body;
        const char* Error;
    };
    // " \n" trims to nothing and "v" is empty once its prefix is dropped, so both report an empty
    // response rather than an invalid version.
    const Bad bad[] = {
        {" \n", "empty version response from server"},
        {"v", "empty version response from server"},
        {"1.2.0/../../evil", "unexpected version response from server: invalid version \"1.2.0/../../evil\""},
        {"<html>", "unexpected version response from server: invalid version"},
    };
    for (const auto& b : bad) {
        server_.Put("/latest/version.txt", b.Body);
        auto r = Make().CheckForUpdate(util::Context::Background());
        ASSERT_FALSE(r) << b.Body;
        EXPECT_THAT(r.error().message(), StartsWith(b.Error));
    }
    // A server with nothing published answers 404, and the message carries only the status.
    ReleaseServer empty;
    auto none = Updater(empty.URL(), "1.1.0", binary_, CurrentPlatform()).CheckForUpdate(util::Context::Background());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "failed to fetch latest version: HTTP 404");
    // A development build asks nobody.
    const size_t before = server_.Requests().size();
    auto dev = Make("dev").CheckForUpdate(util::Context::Background());
    ASSERT_FALSE(dev);
    EXPECT_THAT(dev.error().message(), StartsWith("cannot check for updates on a development build"));
    // The request count must not grow, so the development check happens before any network use.
    EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(UpdaterTest, DownloadVerifiesAndExtracts) {
    Release("1.2.0", "new program");
    auto u = Make();
    auto path = u.Download(util::Context::Background(), {"1.2.0", true}, dir_ / "download");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, dir_ / "download/ruvo");
    EXPECT_EQ(util::ReadFile(*path).value_or(""), "new program");
    // Exactly two requests, the archive first and then its checksum file, both under a directory
    // named for the version with a "v" prefix.
    EXPECT_EQ(server_.Requests(),
              (std::vector<std::string>{"/v1.2.0/" + ArchiveName("1.2.0"), "/v1.2.0/ruvo_1.2.0_checksums.txt"}));
    // Nothing next to the installed executable changed.
    EXPECT_EQ(Listing(dir_ / "install"), std::vector<std::string>{"ruvo"});
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), "old program");
}

TEST_F(UpdaterTest, DownloadFailures) {
    // A checksum file that names the right archive but gives a wrong digest.
    const std::string tampered = std::string(64, 'a') + "  " + ArchiveName("1.3.0") + "\n";
    Release("1.3.0", "new program", &tampered);
    const std::string unlisted = std::string(64, 'a') + "  something-else.tar.gz\n";
    Release("1.4.0", "new program", &unlisted);
    ASSERT_TRUE(util::WriteFile(dir_ / "pack/other", "not it", 0755));
    // 1.5.0's archive holds only "other", so extraction finds no ruvo entry.
    ASSERT_TRUE(testing::Publish(server_, dir_.path(), "1.5.0", ArchiveName("1.5.0"), dir_ / "pack", {"other"}));
    // 1.6.0 has an archive but no checksum file, and fails when the checksum file is fetched.
    server_.Put("/v1.6.0/" + ArchiveName("1.6.0"), "archive without a checksum file");

    struct Case {
        const char* Version;
        std::string Error;
    };
    // 1.7.0 is not published at all, and the version with ".." is refused before any request is
    // made.
    const Case cases[] = {
        {"1.3.0", "checksum verification failed:\n  expected: " + std::string(64, 'a') + "\n  actual:   "},
        {"1.4.0", "checksum entry for " + ArchiveName("1.4.0") + " not found in checksums file"},
        {"1.5.0", "failed to extract binary: ruvo binary not found in archive"},
        {"1.6.0", "failed to download checksum: HTTP 404 for " + server_.URL() + "/v1.6.0/ruvo_1.6.0_checksums.txt"},
        {"1.7.0", "failed to download archive: HTTP 404 for " + server_.URL() + "/v1.7.0/" + ArchiveName("1.7.0")},
        {"1.2.0/../../x", "invalid version \"1.2.0/../../x\""},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps a file left by one case from affecting the existence
        // check of the next.
        TempDir download;
        auto r = Make().Download(util::Context::Background(), {c.Version, true}, download.path());
        ASSERT_FALSE(r) << c.Version;
        EXPECT_THAT(r.error().message(), StartsWith(c.Error)) << c.Version;
        EXPECT_FALSE(std::filesystem::exists(download / "ruvo")) << c.Version;
    }
    // No request path ever contains "..", so the invalid version never reached the server.
    EXPECT_THAT(server_.Requests(), ::testing::Not(::testing::Contains(HasSubstr(".."))));

    // A transfer that stops sending is abandoned (the real limit is 60 s).
    server_.Stall("/v1.8.0/" + ArchiveName("1.8.0"));
    util::HttpClientOptions ho;
    // The short stall timeout keeps the test fast; the message reports the limit in the same form,
    // "300ms".
    ho.StallTimeout = 300ms;
    auto stalled = Make("1.1.0", util::NewHttpClient(ho))
                       .Download(util::Context::Background(), {"1.8.0", true}, dir_ / "download");
    ASSERT_FALSE(stalled);
    EXPECT_THAT(stalled.error().message(), StartsWith("failed to download archive: "));
    EXPECT_THAT(stalled.error().message(), HasSubstr("no data received for 300ms"));
    EXPECT_EQ(Listing(dir_ / "install"), std::vector<std::string>{"ruvo"});
}

TEST_F(UpdaterTest, ApplyKeepsAWorkingExecutableAtThePath) {
    ASSERT_TRUE(util::WriteFile(dir_ / "download/ruvo", "new program", 0755));
    // The old inode is recorded so the backup can later be shown to be this same file.
    struct stat old {};
    ASSERT_EQ(::stat(binary_.c_str(), &old), 0);
    auto u = Make();

    // Watch the path while the update runs: it must never be missing.
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    // Busy-loops on stat until done is set, counting every moment the installed path does not
    // resolve.
    std::thread watcher([&] {
        while (!done) {
            struct stat st {};
            if (::stat(binary_.c_str(), &st) != 0) ++missing;
        }
    });
    auto applied = u.Apply(dir_ / "download/ruvo");
    // done is set only after Apply returns, and the join comes before missing is read, so every
    // check made during the update is counted.
    done = true;
    watcher.join();
    ASSERT_TRUE(applied) << applied.error().message();
    // The path never failed to resolve while the watcher ran, which rules out removing the old
    // file before the new one is in place.
    EXPECT_EQ(missing, 0);

    EXPECT_EQ(util::ReadFile(binary_).value_or(""), "new program");
    struct stat now {
    }, bak{};
    ASSERT_EQ(::stat(binary_.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 0777, 0755u);
    // The backup is the old file itself, kept by a hard link.
    ASSERT_EQ(::stat(u.BackupPath().c_str(), &bak), 0);
    EXPECT_EQ(bak.st_ino, old.st_ino);
    EXPECT_EQ(util::ReadFile(u.BackupPath()).value_or(""), "old program");
    // Only the new executable and ruvo.bak remain; no working file is left in the install
    // directory.
    EXPECT_EQ(Listing(dir_ / "install"), (std::vector<std::string>{"ruvo", "ruvo.bak"}));

    // Rollback puts the old content back at the path and leaves no backup beside it.
    ASSERT_TRUE(u.Rollback());
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), "old program");
    EXPECT_EQ(Listing(dir_ / "install"), std::vector<std::string>{"ruvo"});

    ASSERT_TRUE(u.Apply(dir_ / "download/ruvo"));
    // CleanupBackup drops ruvo.bak and keeps the new executable in place.
    u.CleanupBackup();
    EXPECT_EQ(Listing(dir_ / "install"), std::vector<std::string>{"ruvo"});
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), "new program");

    // A new executable that cannot be read leaves everything as it was.
    auto broken = u.Apply(dir_ / "download/missing");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message(), StartsWith("failed to open new binary: "));
    EXPECT_EQ(Listing(dir_ / "install"), std::vector<std::string>{"ruvo"});
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), "new program");
}

TEST_F(UpdaterTest, UnwritableDirectoryIsRefusedBeforeAnythingChanges) {
    // Root writes anywhere; a probe name taken by a directory fails for
    // everyone in the same way an unwritable directory does.
    if (::geteuid() == 0) {
        // The probe name is taken by a directory, so creating the probe file there fails even for
        // root.
        ASSERT_TRUE(util::MakeDirs(dir_ / "install/.ruvo-write-test", 0755));
    } else {
        // 0555 removes write permission from the install directory for every non-root user.
        ASSERT_EQ(::chmod((dir_ / "install").c_str(), 0555), 0);
    }
    ASSERT_TRUE(util::WriteFile(dir_ / "download/ruvo", "new program", 0755));
    auto u = Make();
    auto s = u.Apply(dir_ / "download/ruvo");
    ::chmod((dir_ / "install").c_str(), 0755);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith("cannot write to " + dir_ / "install" + ": "));
    EXPECT_THAT(s.error().message(), HasSubstr("\nTry running with sudo or specify a writable install directory"));
    EXPECT_EQ(util::ReadFile(binary_).value_or(""), "old program");
    // Neither a backup nor a file named .ruvo-update-tmp may exist, since the refusal comes before
    // any change.
    EXPECT_FALSE(std::filesystem::exists(u.BackupPath()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "install/.ruvo-update-tmp"));
}

}  // namespace
}  // namespace ruvo::updater
