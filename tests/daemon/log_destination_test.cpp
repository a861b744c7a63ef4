/*
 * Tests how the daemon picks where its log goes: standard error, a log file, or both. The choice
 * depends on whether the given standard-error descriptor is a character device, whether a log file
 * is configured, and whether a base directory for the default file can be found. The fixture
 * points HOME and RUVO_HOME into a fresh temporary directory. It supplies a pipe, which is not a
 * character device, and /dev/null, which is, to act as standard error. Drain reads whatever
 * reached the pipe.
 */
#include "daemon/log_destination.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ruvo::daemon {
namespace {

namespace fs = std::filesystem;

class LogDestinationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array rather
        // than a literal.
        char tmpl[] = "/tmp/ruvo-ld-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("RUVO_HOME", (dir_ + "/base").c_str(), 1);
        ASSERT_EQ(::pipe(pipe_), 0);
        ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        nullFd_ = ::open("/dev/null", O_WRONLY);
    }
    void TearDown() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        ::close(nullFd_);
        fs::remove_all(dir_);
    }
    std::string Drain() {
        char buf[4096];
        const ssize_t n = ::read(pipe_[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    static std::string Read(const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
    int pipe_[2] = {-1, -1};
    int nullFd_ = -1;
};

TEST_F(LogDestinationTest, IsTerminalMeansCharacterDevice) {
    // /dev/null counts as a terminal because the check is for a character device. A pipe and an
    // invalid descriptor both count as not a terminal.
    EXPECT_TRUE(isTerminal(nullFd_));
    EXPECT_FALSE(isTerminal(pipe_[1]));
    EXPECT_FALSE(isTerminal(-1));
}

TEST_F(LogDestinationTest, NoLogFileUnderAServiceManagerUsesTheDefaultFile) {
    config::Config settings = config::DefaultConfig();
    settings.LogFile.clear();
    auto d = openLogWriterWithStderr(settings, pipe_[1]);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    ASSERT_TRUE(d->Sink->Write("one\n").has_value());
    ASSERT_TRUE(d->Close().has_value());
    // With no log file set and a non-terminal stderr, the default file is logs/daemon.log under
    // RUVO_HOME. Its directory is created 0700 and the file 0600.
    const std::string file = dir_ + "/base/logs/daemon.log";
    EXPECT_EQ(Read(file), "one\n");
    EXPECT_EQ(Drain(), "");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/base/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Writes after the closing action fail.
    EXPECT_FALSE(d->Sink->Write("two\n").has_value());
}

TEST_F(LogDestinationTest, ChoosesByTheTable) {
    const std::string file = dir_ + "/custom/ruvo.log";
    config::Config settings = config::DefaultConfig();

    // Character device, no log file: standard error only.
    settings.LogFile.clear();
    auto d = openLogWriterWithStderr(settings, nullFd_);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->Sink->Write("x\n").has_value());
    // When only standard error is used, no log directory is created.
    EXPECT_FALSE(fs::exists(dir_ + "/base/logs"));

    // Log file set, not a terminal: the file only.
    settings.LogFile = file;
    d = openLogWriterWithStderr(settings, pipe_[1]);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->Sink->Write("file only\n").has_value());
    EXPECT_EQ(Drain(), "");
    EXPECT_EQ(Read(file), "file only\n");
    ASSERT_TRUE(d->Close().has_value());

    // Log file set, a terminal: both.
    d = openLogWriterWithStderr(settings, nullFd_);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->Sink->Write("both\n").has_value());
    // The second open appends, so the line written earlier is kept.
    EXPECT_EQ(Read(file), "file only\nboth\n");
    ASSERT_TRUE(d->Close().has_value());

    // No base directory and no terminal: standard error.
    ::unsetenv("RUVO_HOME");
    ::unsetenv("HOME");
    settings.LogFile.clear();
    // With neither RUVO_HOME nor HOME set, no default file can be placed, so a non-terminal stderr
    // is still used.
    d = openLogWriterWithStderr(settings, pipe_[1]);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->Sink->Write("stderr\n").has_value());
    EXPECT_EQ(Drain(), "stderr\n");

    // A log file that cannot be opened.
    { std::ofstream(dir_ + "/blocker") << "x"; }
    settings.LogFile = dir_ + "/blocker/daemon.log";
    d = openLogWriterWithStderr(settings, pipe_[1]);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().message().starts_with("failed to open log file: failed to create log directory " + dir_ +
                                                "/blocker: "))
        << d.error().message();
}

TEST_F(LogDestinationTest, TeeStopsAtTheFirstFailure) {
    class Broken : public logging::Sink {
    public:
        Status Write(std::string_view) override { return Fail("closed"); }
    };
    auto second = std::make_shared<logging::StringSink>();
    // The tee writes to the first sink, then the second, and stops at the first failure, so the
    // second sink never sees the record.
    TeeSink tee(std::make_shared<Broken>(), second);
    EXPECT_FALSE(tee.Write("r\n").has_value());
    EXPECT_EQ(second->Contents(), "");
    auto first = std::make_shared<logging::StringSink>();
    TeeSink ok(first, second);
    ASSERT_TRUE(ok.Write("r\n").has_value());
    EXPECT_EQ(first->Contents(), "r\n");
    EXPECT_EQ(second->Contents(), "r\n");
}

}  // namespace
}  // namespace ruvo::daemon
