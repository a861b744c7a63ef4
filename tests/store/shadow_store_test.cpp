/*
 * These tests cover ShadowStore, which keeps JSON items as files under
 * base/provider/owner/repo/service/<encoded id>.json. Each project is loaded into memory as a
 * whole. Reads load the project, answer from memory, and fall back to the files when the load
 * fails or a bulk write is running. Writes replace the file and update a project that is already
 * in memory, and write brackets keep readers on the previous bytes meanwhile. A memory limit
 * evicts projects, using read times taken from a hand-moved clock. Each held item counts its
 * compact JSON size plus 64 bytes.
 */
#include "store/shadow_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>

#include "store/file_helpers.hpp"
#include "util/base32.hpp"

namespace ruvo::store {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Together these form the project directory github/acme/widgets under the base directory.
constexpr const char* kP = "github";
constexpr const char* kO = "acme";
constexpr const char* kR = "widgets";

// A clock the test moves by hand.
struct FakeClock {
    // The lock is needed because the store may call the clock from other threads, such as the
    // async reader in the first-load test.
    std::mutex Mu;
    util::Time Now = util::Time::FromUnix(1'700'000'000);
    util::Time Get() {
        std::lock_guard lock(Mu);
        return Now;
    }
    void Advance(util::Duration d) {
        std::lock_guard lock(Mu);
        Now = Now.Add(d);
    }
};

class ShadowStoreTest : public ::testing::Test {
protected:
    // The clock lambda captures this, so a store built from these options must not outlive the
    // fixture.
    ShadowStoreOptions Options() {
        ShadowStoreOptions o;
        o.Logger = logging::Logger::Discard();
        o.Now = [this] { return clock_.Get(); };
        return o;
    }
    // This mirrors the store's on-disk layout, so tests can plant or inspect an item file without
    // going through the store.
    std::string ItemFile(const std::string& repo, const std::string& service, const std::string& id) {
        return dir_ / (std::string(kP) + "/" + kO + "/" + repo + "/" + service + "/" + EncodeID(id) + ".json");
    }
    // An absent item and a failed read both return "<absent>". The failure is also recorded by the
    // EXPECT, whose message reads the error only when there is no value.
    std::string Get(ShadowStore& s, const std::string& id, const std::string& repo = kR) {
        auto r = s.GetItem(kP, kO, repo, "issues", id);
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r && *r ? **r : std::string("<absent>");
    }

    TempDir dir_;
    FakeClock clock_;
};

// The canonical encoding has no padding, and the decoder also accepts the padded form. For
// example, "GEZDG===" decodes to "123" just as "GEZDG" does.
TEST(EncodeIDTest, EncodesAndDecodes) {
    const std::pair<const char*, const char*> cases[] = {
        {"1", "GE"}, {"7", "G4"}, {"42", "GQZA"}, {"123", "GEZDG"}, {"1234", "GEZDGNA"}, {"99999", "HE4TSOJZ"},
    };
    for (const auto& [id, enc] : cases) {
        EXPECT_EQ(EncodeID(id), enc);
        auto back = DecodeID(enc);
        ASSERT_TRUE(back) << enc;
        EXPECT_EQ(*back, id);
    }
    EXPECT_EQ(*DecodeID("GEZDG==="), "123");
    // Arbitrary bytes survive a round trip.
    const std::string bytes("a/\\..\0\xff", 6);
    EXPECT_EQ(*DecodeID(EncodeID(bytes)), bytes);
}

TEST(EncodeIDTest, RejectsForeignNames) {
    // These cover lowercase letters, bad lengths, extra or misplaced padding, characters outside
    // the alphabet and a temp file name. All of them fail with the same message prefix.
    for (const char* bad : {"gezdg", "GEZ", "GEZDG====", "G1", "GF", ".tmp-4711", "GE==GE", "GEZDG===GE"}) {
        auto r = DecodeID(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("failed to decode ID: ")) << r.error().message();
    }
}

// Checks run in this order: empty, then "." and "..", then separators. Both "/" and "\\" count as
// separators. The quoted segment in each message is escaped, so a backslash shows doubled.
TEST(PathSegmentTest, ErrorsInOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty segment"},
        {".", "invalid segment: \".\""},
        {"..", "invalid segment: \"..\""},
        {"a/b", "segment contains path separator: \"a/b\""},
        {"a\\b", "segment contains path separator: \"a\\\\b\""},
    };
    for (const auto& [seg, msg] : cases) {
        auto s = ValidatePathSegment(seg);
        ASSERT_FALSE(s) << seg;
        EXPECT_EQ(s.error().message(), msg);
    }
    // Only the exact names "." and ".." are refused; other names made of or starting with dots
    // pass.
    EXPECT_TRUE(ValidatePathSegment("..."));
    EXPECT_TRUE(ValidatePathSegment(".hidden"));
}

// The id is checked before the path segments. In the second case the owner is "..", yet the error
// is "invalid id: empty". After the id come owner, repo and service. The final check proves that
// no failed call created any directory.
TEST_F(ShadowStoreTest, InvalidArgumentsFailBeforeTouchingDisk) {
    ShadowStore s(dir_.path(), Options());
    struct Case {
        std::string Owner, Repo, Service, ID, Msg;
    } cases[] = {
        {"..", kR, "issues", "1", "invalid owner: invalid segment: \"..\""},
        {"..", kR, "issues", "", "invalid id: empty"},
        {kO, "a/b", "issues", "1", "invalid repo: segment contains path separator: \"a/b\""},
        {kO, kR, "", "1", "invalid service: empty segment"},
        {kO, kR, "x\\y", "1", "invalid service: segment contains path separator: \"x\\\\y\""},
    };
    for (const auto& c : cases) {
        auto r = s.GetItem(kP, c.Owner, c.Repo, c.Service, c.ID);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.Msg);
        auto w = s.SetItem(kP, c.Owner, c.Repo, c.Service, c.ID.empty() ? "" : c.ID, "{}");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(), c.Msg);
    }
    auto l = s.ListItems(kP, "..", kR, "issues");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "invalid owner: invalid segment: \"..\"");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

    // An empty base directory is only reported when the store is used, not when it is constructed.
    ShadowStore empty("", Options());
    EXPECT_EQ(empty.GetItem(kP, kO, kR, "issues", "1").error().message(), "invalid baseDir: empty");
}

// The check covers the exact bytes and the 0644 and 0755 modes. It also checks that the directory
// holds only the final file, with no temp file left from the write.
TEST_F(ShadowStoreTest, SetItemWritesFileAtomically) {
    ShadowStore s(dir_.path(), Options());
    const std::string data = "{\"number\":123}";
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "123", data));
    const std::string path = dir_ / "github/acme/widgets/issues/GEZDG.json";
    EXPECT_EQ(ReadText(path), data);
    EXPECT_EQ(testing::ModeOf(path), 0644);
    EXPECT_EQ(testing::ModeOf(dir_ / "github/acme/widgets/issues"), 0755);
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "github/acme/widgets/issues")) {
        EXPECT_EQ(e.path().filename(), "GEZDG.json");
    }
    EXPECT_EQ(Get(s, "123"), data);
    // A second store (no cache) reads the same bytes from disk.
    ShadowStore fresh(dir_.path(), Options());
    EXPECT_EQ(Get(fresh, "123"), data);
}

// Only a name that decodes and is the canonical encoding of its ID, plus ".json", is listed. So
// the padded twin of 123 and the empty ".json" are skipped. IDs sort by bytes, giving "1" < "10" <
// "123" < "9".
TEST_F(ShadowStoreTest, ListingSkipsForeignEntriesAndSortsByBytes) {
    const std::string d = dir_ / "github/acme/widgets/issues/";
    WriteText(d + "GEZDG.json", "{}");
    WriteText(d + "GE.json", "{}");
    WriteText(d + ".tmp-4711", "{");
    WriteText(d + "notes.txt", "hello");
    WriteText(d + "abc.json", "{}");
    WriteText(d + "GEZDG===.json", "{\"shadow\":1}");  // decodes, but not the canonical name
    WriteText(d + ".json", "{}");
    std::filesystem::create_directories(d + "old.json");
    WriteText(d + EncodeID("9") + ".json", "[]");
    WriteText(d + EncodeID("10") + ".json", "1");
    // Foreign files and directories at the project and provider levels.
    WriteText(dir_ / "github/acme/widgets/README", "x");
    WriteText(dir_ / "github/stray.txt", "x");

    ShadowStore s(dir_.path(), Options());
    auto ids = s.ListItems(kP, kO, kR, "issues");
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, (std::vector<std::string>{"1", "10", "123", "9"}));
    // A listing loads the whole project into memory, just as a read does.
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, kR));
    // The read returns the canonical file's "{}", not the padded twin's content.
    EXPECT_EQ(**s.GetItem(kP, kO, kR, "issues", "123"), "{}");

    // The same answer from the files when the project's load failed (a
    // service directory whose name the store refuses).
    WriteText(d + EncodeID("5") + ".json", "{}");
    std::filesystem::create_directories(dir_ / "github/acme/widgets/we\\ird");
    ShadowStore fallback(dir_.path(), Options());
    auto ids2 = fallback.ListItems(kP, kO, kR, "issues");
    ASSERT_TRUE(ids2);
    EXPECT_EQ(*ids2, (std::vector<std::string>{"1", "10", "123", "5", "9"}));
    EXPECT_FALSE(fallback.IsCacheLoaded(kP, kO, kR));
}

// A missing project loads as an empty project, so ListItems returns an empty list and Get returns
// "<absent>".
TEST_F(ShadowStoreTest, MissingThingsAreAbsentNotErrors) {
    ShadowStore s(dir_.path(), Options());
    auto ids = s.ListItems(kP, kO, kR, "issues");
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
    EXPECT_EQ(Get(s, "1"), "<absent>");
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, kR));  // a missing project loads as empty
    // A later write is held in that cache: it answers without the file.
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", "{\"a\":1}"));
    // The file is deleted after the write. The following read can only succeed from the in-memory
    // copy, and the is_empty check confirms the file is gone.
    std::filesystem::remove(ItemFile(kR, "issues", "1"));
    EXPECT_EQ(Get(s, "1"), "{\"a\":1}");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() + "/github/acme/widgets/issues"));
}

// Truncated JSON and invalid UTF-8 are each refused on their own, with ErrInvalidItemJSON and the
// file's path. The project still loads and serves its other items.
TEST_F(ShadowStoreTest, BrokenItemIsRefusedAloneAndTheProjectStaysCached) {
    WriteText(ItemFile(kR, "issues", "1"), "{\"ok\":true}");
    WriteText(ItemFile(kR, "issues", "2"), "{\"truncated\":");
    WriteText(ItemFile(kR, "issues", "3"), "{\"title\":\"raw \xff byte\"}");  // not UTF-8
    WriteText(ItemFile(kR, "issues", "4"), "{\"ok\":4}");
    ShadowStore s(dir_.path(), Options());
    EXPECT_EQ(Get(s, "1"), "{\"ok\":true}");
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, kR));
    for (const char* id : {"2", "3"}) {
        auto bad = s.GetItem(kP, kO, kR, "issues", id);
        ASSERT_FALSE(bad) << id;
        EXPECT_TRUE(bad.error().Is(ErrInvalidItemJSON));
        EXPECT_EQ(bad.error().message(), "invalid JSON in item file: " + ItemFile(kR, "issues", id));
    }
    // The rest is served from memory: the files are no longer read.
    std::filesystem::remove(ItemFile(kR, "issues", "4"));
    EXPECT_EQ(Get(s, "4"), "{\"ok\":4}");
    // Refused files are listed as a listing from disk lists them.
    auto ids = s.ListItems(kP, kO, kR, "issues");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"1", "2", "3", "4"}));
    // A write of a refused item replaces it.
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "3", "{\"fixed\":true}"));
    EXPECT_EQ(Get(s, "3"), "{\"fixed\":true}");
}

// A batch read answers as GetItem of each id would, whichever way the
// project is served: from memory, from the in-flight table, from its files.
TEST_F(ShadowStoreTest, BatchReadsAnswerAsSingleReads) {
    WriteText(ItemFile(kR, "issues", "1"), "{\"n\":1}");
    WriteText(ItemFile(kR, "issues", "2"), "{\"n\":2}");
    WriteText(ItemFile(kR, "issues", "3"), "{\"broken\":");
    ShadowStore s(dir_.path(), Options());
    // A failed batch becomes a single "error: " entry, so a whole answer can be compared with one
    // vector.
    auto batch = [&](std::vector<std::string> ids) -> std::vector<std::string> {
        auto r = s.GetItems(kP, kO, kR, "issues", ids);
        if (!r) return {"error: " + r.error().message()};
        std::vector<std::string> out;
        for (const auto& item : *r) out.push_back(item ? *item : "<absent>");
        return out;
    };
    using V = std::vector<std::string>;
    // Answers follow the order of the request, and an unknown ID comes back as "<absent>" in its
    // place.
    EXPECT_EQ(batch({"2", "9", "1"}), (V{"{\"n\":2}", "<absent>", "{\"n\":1}"}));
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, kR));
    EXPECT_EQ(batch({}), V{});
    // One broken item or one invalid ID fails the whole batch, with the same message GetItem
    // gives.
    EXPECT_EQ(batch({"1", "3"}), V{"error: invalid JSON in item file: " + ItemFile(kR, "issues", "3")});
    EXPECT_EQ(batch({"1", ""}), V{"error: invalid id: empty"});
    auto bad = s.GetItems(kP, kO, "we/ird", "issues", V{"1"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), s.GetItem(kP, kO, "we/ird", "issues", "1").error().message());

    // While item 1 is rewritten, the batch gives its previous bytes.
    s.BeginWrite(kP, kO, kR, "issues", "1");
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", "{\"n\":10}"));
    EXPECT_EQ(batch({"1", "2"}), (V{"{\"n\":1}", "{\"n\":2}"}));
    s.EndWrite(kP, kO, kR, "issues", "1");
    EXPECT_EQ(batch({"1", "2"}), (V{"{\"n\":10}", "{\"n\":2}"}));

    // During a bulk write the project is read from its files.
    auto w = s.CreateWriter(kP, kO, kR);
    // During a bulk write the project is not held in memory, and the batch reads each ID from its
    // file.
    w->SetBulk(true);
    ASSERT_TRUE(w->WriteItem("issues", "2", "{\"n\":20}"));
    EXPECT_EQ(batch({"2", "1", "4"}), (V{"{\"n\":20}", "{\"n\":10}", "<absent>"}));
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, kR));
    w->SetBulk(false);
}

// The generation tells a cache of answers whether it still holds: it is new
// after every change a read could see and never comes back.
TEST_F(ShadowStoreTest, GenerationChangesWithEveryChangeReadsCanSee) {
    // 0 means the project is not in memory. Each check below shows whether one step gives a new
    // value, and the seen list collects every value observed.
    ShadowStore s(dir_.path(), Options());
    EXPECT_EQ(s.Generation(kP, kO, kR), 0u) << "nothing loaded";
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", "{}"));
    ASSERT_EQ(Get(s, "1"), "{}");
    // A SetItem to a project that is not in memory does not load it, so this value comes from the
    // first read.
    std::vector<uint64_t> seen{s.Generation(kP, kO, kR)};
    EXPECT_NE(seen.back(), 0u);
    Get(s, "1");
    ASSERT_TRUE(s.GetItems(kP, kO, kR, "issues", std::vector<std::string>{"1"}));
    EXPECT_EQ(s.Generation(kP, kO, kR), seen.back()) << "reads change nothing";

    s.BeginWrite(kP, kO, kR, "issues", "1");
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", "{\"v\":2}"));
    EXPECT_EQ(s.Generation(kP, kO, kR), seen.back()) << "readers still get the old bytes";
    s.EndWrite(kP, kO, kR, "issues", "1");
    seen.push_back(s.Generation(kP, kO, kR));

    auto w = s.CreateWriter(kP, kO, kR);
    w->SetBulk(true);
    // A bulk write drops the project from memory, which reports as 0.
    EXPECT_EQ(s.Generation(kP, kO, kR), 0u) << "read from the files during a bulk write";
    ASSERT_TRUE(w->WriteItem("issues", "2", "{}"));
    w->SetBulk(false);
    Get(s, "2");
    seen.push_back(s.Generation(kP, kO, kR));
    ASSERT_TRUE(s.SetItem(kP, kO, "other", "issues", "1", "{}"));
    Get(s, "1", "other");
    // With a limit of 1 byte, reading "other" evicts widgets. The next read of widgets must get a
    // generation never used before.
    s.SetMemoryLimit(1);
    Get(s, "1", "other");  // evicts widgets
    EXPECT_EQ(s.Generation(kP, kO, kR), 0u);
    Get(s, "1");  // loaded again
    seen.push_back(s.Generation(kP, kO, kR));
    // After sorting, adjacent_find returns end only when all values are distinct. So none of the
    // four generations repeats, and none is 0.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a generation came back";
    EXPECT_NE(seen.front(), 0u);
}

// The refused service directory fails only the load. The item is still read from its file.
TEST_F(ShadowStoreTest, ServiceDirectoryBreakingSegmentRuleFailsLoadOnly) {
    WriteText(ItemFile(kR, "issues", "1"), "{}");
    std::filesystem::create_directories(dir_ / "github/acme/widgets/we\\ird");
    ShadowStore s(dir_.path(), Options());
    EXPECT_EQ(Get(s, "1"), "{}");
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, kR));
}

// A 10 MiB item must survive a fresh store's load. Its count is the item's size plus the 64-byte
// per-item overhead, since it has no blanks to compact.
TEST_F(ShadowStoreTest, HugeItemRoundTrips) {
    std::string body(10 * 1024 * 1024, 'x');
    const std::string data = "{\"body\":\"" + body + "\"}";
    ShadowStore s(dir_.path(), Options());
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", data));
    ShadowStore fresh(dir_.path(), Options());
    EXPECT_EQ(Get(fresh, "1").size(), data.size());
    EXPECT_EQ(fresh.TotalCacheSize(), static_cast<int64_t>(data.size()) + 64);
}

// While a bracket is open, the new file is already on disk but readers still see the previous
// state. For a new item, that state is absent.
TEST_F(ShadowStoreTest, InFlightWritesServePreviousContent) {
    ShadowStore s(dir_.path(), Options());
    // An item that never existed stays absent while its first write runs.
    s.BeginWrite(kP, kO, kR, "issues", "7");
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "7", "{\"v\":1}"));
    EXPECT_EQ(testing::ReadText(ItemFile(kR, "issues", "7")), "{\"v\":1}");
    EXPECT_EQ(Get(s, "7"), "<absent>");
    s.EndWrite(kP, kO, kR, "issues", "7");
    EXPECT_EQ(Get(s, "7"), "{\"v\":1}");

    // A rewrite keeps serving the old bytes until the last writer ends.
    s.BeginWrite(kP, kO, kR, "issues", "7");
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "7", "{\"v\":2}"));
    EXPECT_EQ(Get(s, "7"), "{\"v\":1}");
    s.EndWrite(kP, kO, kR, "issues", "7");
    EXPECT_EQ(Get(s, "7"), "{\"v\":2}");
    // EndWrite without a bracket does nothing.
    s.EndWrite(kP, kO, kR, "issues", "7");
    EXPECT_EQ(Get(s, "7"), "{\"v\":2}");
}

// A project's first load reads the files, then installs what it read. Writes
// that land in between must not be lost behind the older bytes the load
// read. The hook holds the load open at exactly that point.
TEST_F(ShadowStoreTest, WritesDuringTheFirstLoadAreKept) {
    // Items 1 and 2 hold v1 on disk when the first load reads them.
    WriteText(ItemFile(kR, "issues", "1"), "{\"v\":1}");
    WriteText(ItemFile(kR, "issues", "2"), "{\"v\":1}");
    // filesRead tells the test that the load has read the files. writesDone releases the load once
    // both writes have landed.
    std::promise<void> filesRead, writesDone;
    // Only the first project read blocks; any later one passes straight through.
    std::once_flag once;
    ShadowStoreOptions o = Options();
    o.AfterProjectRead = [&](std::string_view) {
        std::call_once(once, [&] {
            filesRead.set_value();
            writesDone.get_future().wait();
        });
    };
    ShadowStore s(dir_.path(), o);
    // The reader runs on its own thread, so its first load can be held open by the hook while the
    // main thread writes.
    auto reader = std::async(std::launch::async, [&] { return s.GetItem(kP, kO, kR, "issues", "1"); });
    filesRead.get_future().wait();
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", "{\"v\":2}"));
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "3", "{\"v\":2}"));
    writesDone.set_value();

    auto first = reader.get();
    ASSERT_TRUE(first && *first);
    // The held load must take item 1's newer bytes, and item 3 written in between, into what it
    // installs.
    EXPECT_EQ(**first, "{\"v\":2}");
    ASSERT_TRUE(s.IsCacheLoaded(kP, kO, kR));
    EXPECT_EQ(Get(s, "1"), "{\"v\":2}");
    EXPECT_EQ(Get(s, "2"), "{\"v\":1}");
    EXPECT_EQ(Get(s, "3"), "{\"v\":2}");
    EXPECT_EQ(*s.ListItems(kP, kO, kR, "issues"), (std::vector<std::string>{"1", "2", "3"}));
    // Each item is 7 bytes ({"v":2} or {"v":1}) plus 64, which makes 213. The rewritten item is
    // counted once.
    EXPECT_EQ(s.TotalCacheSize(), 3 * (7 + 64));
}

// A write that fails leaves the previous state in place, both for readers and on disk. It also
// does not hold later reads of the item in a write bracket.
TEST_F(ShadowStoreTest, FailedWriteKeepsPreviousStateAndReleasesBracket) {
    ShadowStore s(dir_.path(), Options());
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", "{\"v\":1}"));
    EXPECT_EQ(Get(s, "1"), "{\"v\":1}");
    // A directory in the way of the item file makes the rename fail.
    std::filesystem::create_directories(ItemFile(kR, "issues", "2") + "/blocker");
    auto w = s.SetItem(kP, kO, kR, "issues", "2", "{}");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("failed to write item file: ")) << w.error().message();
    EXPECT_EQ(Get(s, "2"), "<absent>");
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "github/acme/widgets/issues")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
    }
    // A file where the service directory should be.
    WriteText(dir_ / "github/acme/other/issues", "x");
    auto w2 = s.SetItem(kP, kO, "other", "issues", "1", "{}");
    ASSERT_FALSE(w2);
    EXPECT_TRUE(w2.error().message().starts_with("failed to create item directory: ")) << w2.error().message();
}

// A missing meta file reads as a zero ProviderMeta, and reading it creates nothing. The file is a
// line-per-key map with RFC 3339 times. A zero time is written as 0001-01-01T00:00:00Z, and a zero
// LatestReadAt writes no key. Trailing zeros of the fraction are trimmed, so .120 becomes .12.
TEST_F(ShadowStoreTest, ProviderMetaFile) {
    ShadowStore s(dir_.path(), Options());
    auto m = s.GetProviderMeta(kP, kO, kR);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, core::ProviderMeta{});
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

    core::ProviderMeta meta;
    meta.LatestIssueUpdatedAt = *util::ParseRFC3339("2024-03-01T09:30:00.120Z");
    ASSERT_TRUE(s.SetProviderMeta(kP, kO, kR, meta));
    const std::string path = dir_ / "github/acme/widgets/.provider.meta";
    EXPECT_EQ(ReadText(path),
              "last_activity_check: 0001-01-01T00:00:00Z\n"
              "latest_updated_at: 0001-01-01T00:00:00Z\n"
              "latest_issue_updated_at: 2024-03-01T09:30:00.12Z\n");
    EXPECT_EQ(testing::ModeOf(path), 0644);

    meta.LastActivityCheck = *util::ParseRFC3339("2024-01-02T03:04:05+02:00");
    meta.LatestReadAt = *util::ParseRFC3339("2024-05-06T07:08:09.000000001Z");
    ASSERT_TRUE(s.SetProviderMeta(kP, kO, kR, meta));
    auto back = s.GetProviderMeta(kP, kO, kR);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, meta);
    // Beyond operator==, the round trip must also satisfy Identical for a time given with a +02:00
    // offset.
    EXPECT_TRUE(back->LastActivityCheck.Identical(meta.LastActivityCheck));

    // Unknown keys are ignored; broken documents are reported.
    WriteText(path, "latest_read_at: 2024-05-06T07:08:09Z\nsomething_else: [1, 2]\n");
    EXPECT_EQ(s.GetProviderMeta(kP, kO, kR)->LatestReadAt, *util::ParseRFC3339("2024-05-06T07:08:09Z"));
    // A syntax error, a sequence in place of a map, and an unparsable time are each reported with
    // the unmarshal prefix.
    for (const char* bad : {"latest_read_at: [\n", "- a\n- b\n", "latest_read_at: yesterday\n"}) {
        WriteText(path, bad);
        auto r = s.GetProviderMeta(kP, kO, kR);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("failed to unmarshal provider meta: ")) << r.error().message();
    }
    // An empty file reads as a zero ProviderMeta.
    WriteText(path, "");
    EXPECT_EQ(*s.GetProviderMeta(kP, kO, kR), core::ProviderMeta{});
}

// Stray links at every level of the store: one that points nowhere and one
// that points at itself, beside the real entries.
TEST_F(ShadowStoreTest, StrayLinksNeverHideRealItems) {
    WriteText(ItemFile(kR, "issues", "1"), "{\"n\":1}");
    WriteText(ItemFile(kR, "issues", "2"), "{\"n\":2}");
    core::ProviderMeta meta;
    // The read time is one hour old, so the 24-hour warm-up below selects this project.
    meta.LatestReadAt = clock_.Get().Add(-std::chrono::hours(1));
    ASSERT_TRUE(ShadowStore(dir_.path(), Options()).SetProviderMeta(kP, kO, kR, meta));
    const std::string levels[] = {
        dir_.path(),                          // beside the providers
        dir_ / "github",                      // beside the owners
        dir_ / "github/acme",                 // beside the repositories
        dir_ / "github/acme/widgets",         // beside the services
        dir_ / "github/acme/widgets/issues",  // beside the items
    };
    for (const auto& d : levels) {
        // At every level there is a dangling link with an item-like name, plus a link that points
        // at itself. Neither may break a listing, a load or a warm-up.
        std::filesystem::create_symlink(d + "/nowhere", d + "/" + EncodeID("7") + ".json");
        std::filesystem::create_symlink("loop", d + "/loop");
    }

    ShadowStore s(dir_.path(), Options());
    auto ids = s.ListItems(kP, kO, kR, "issues");
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, kR));
    EXPECT_EQ(Get(s, "2"), "{\"n\":2}");
    // The dangling item-7 link reads as absent, not as an error.
    EXPECT_EQ(Get(s, "7"), "<absent>");

    // Warm-up finds the project past the same links.
    ShadowStore warm(dir_.path(), Options());
    // Warm-up returns the number of projects it loaded, here 1.
    EXPECT_EQ(warm.WarmupCache(std::chrono::hours(24)), 1);
    EXPECT_TRUE(warm.IsCacheLoaded(kP, kO, kR));

    // The file fallback (a project whose load failed) lists past them too.
    WriteText(ItemFile(kR, "issues", "3"), "{}");
    std::filesystem::create_directories(dir_ / "github/acme/widgets/we\\ird");
    ShadowStore fallback(dir_.path(), Options());
    auto ids2 = fallback.ListItems(kP, kO, kR, "issues");
    ASSERT_TRUE(ids2) << ids2.error().message();
    EXPECT_EQ(*ids2, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(fallback.IsCacheLoaded(kP, kO, kR));
}

TEST_F(ShadowStoreTest, WriterForwardsToStore) {
    ShadowStore s(dir_.path(), Options());
    auto w = s.CreateWriter(kP, kO, kR);
    ASSERT_TRUE(w->WriteItem("issues", "5", "{\"n\":5}"));
    EXPECT_EQ(**w->GetItem("issues", "5"), "{\"n\":5}");
    EXPECT_EQ(*w->ListItems("issues"), std::vector<std::string>{"5"});
    core::ProviderMeta meta;
    meta.LatestIssueUpdatedAt = util::Time::FromUnix(1000);
    ASSERT_TRUE(w->SetProviderMeta(meta));
    EXPECT_EQ(w->GetProviderMeta()->LatestIssueUpdatedAt, meta.LatestIssueUpdatedAt);
}

// Each item counts its size plus 64, so 1000 + 64 = 1064. Rewriting it with 900 bytes gives 964.
TEST_F(ShadowStoreTest, CacheAccountingFollowsWrites) {
    ShadowStore s(dir_.path(), Options());
    ASSERT_TRUE(s.ListItems(kP, kO, kR, "issues"));  // load the (empty) project
    const std::string big = "\"" + std::string(998, 'a') + "\"";
    ASSERT_EQ(big.size(), 1000u);
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", big));
    EXPECT_EQ(s.TotalCacheSize(), 1064);
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", "\"" + std::string(898, 'a') + "\""));
    EXPECT_EQ(s.TotalCacheSize(), 964);
    // Writes never create cache objects for projects not read yet.
    ASSERT_TRUE(s.SetItem(kP, kO, "other", "issues", "1", big));
    EXPECT_EQ(s.TotalCacheSize(), 964);
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, "other"));
}

// The cache holds items without the blanks between tokens, whether they were
// loaded from a file or written; the file keeps its bytes, the value is the
// same and the accounting counts what is held.
TEST_F(ShadowStoreTest, TheCacheHoldsItemsAsCompactJSON) {
    // The pretty form has blanks inside strings, next to an escaped quote. Compacting must keep
    // those and drop only the blanks between tokens.
    const std::string pretty = "{\n  \"title\": \"a \\\" b\",\n  \"labels\": [\n    \"x y\"\n  ]\n}";
    const std::string compact = "{\"title\":\"a \\\" b\",\"labels\":[\"x y\"]}";
    WriteText(ItemFile(kR, "issues", "1"), pretty);
    ShadowStore s(dir_.path(), Options());
    EXPECT_EQ(Get(s, "1"), compact);
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, kR));
    EXPECT_EQ(s.TotalCacheSize(), static_cast<int64_t>(compact.size()) + 64);

    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "2", pretty));
    EXPECT_EQ(Get(s, "2"), compact);
    // The file keeps the bytes as written; only the in-memory copy is compacted.
    EXPECT_EQ(ReadText(ItemFile(kR, "issues", "2")), pretty);
    EXPECT_EQ(s.TotalCacheSize(), 2 * (static_cast<int64_t>(compact.size()) + 64));
}

// A bulk write (a first sync) keeps nothing of the project in memory, yet
// every read sees what was written, also through nested bulk writes; the
// first read after the last one ends loads the whole project again.
TEST_F(ShadowStoreTest, BulkWritesKeepNothingInMemory) {
    ShadowStore s(dir_.path(), Options());
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", "{\"n\":1}"));
    ASSERT_EQ(Get(s, "1"), "{\"n\":1}");
    ASSERT_TRUE(s.IsCacheLoaded(kP, kO, kR));

    auto w = s.CreateWriter(kP, kO, kR);
    // The first SetBulk(true) drops the project from memory at once, which brings the count to 0.
    w->SetBulk(true);
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, kR)) << "a bulk write drops the project's cache";
    EXPECT_EQ(s.TotalCacheSize(), 0);
    // A second SetBulk(true) nests, so the project only returns to memory after two SetBulk(false)
    // calls.
    w->SetBulk(true);
    for (int n = 2; n <= 20; ++n) {
        ASSERT_TRUE(w->WriteItem("issues", std::to_string(n), "{\"n\":" + std::to_string(n) + "}"));
        // Every write during the bulk write is visible at once, read from its file.
        ASSERT_EQ(Get(s, std::to_string(n)), "{\"n\":" + std::to_string(n) + "}");
    }
    ASSERT_TRUE(w->WriteItem("issues", "1", "{\"n\":100}"));
    EXPECT_EQ(Get(s, "1"), "{\"n\":100}");
    // The listing shows 20 items: item 1 from before the bulk write and items 2 to 20 written
    // during it.
    EXPECT_EQ(s.ListItems(kP, kO, kR, "issues")->size(), 20u);
    w->SetBulk(false);
    EXPECT_EQ(Get(s, "2"), "{\"n\":2}");
    // One SetBulk(false) only ends the inner level, so reads still bypass memory.
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, kR)) << "an outer bulk write is still under way";
    EXPECT_EQ(s.TotalCacheSize(), 0);
    // Another project is cached as usual meanwhile.
    ASSERT_TRUE(s.SetItem(kP, kO, "other", "issues", "1", "{}"));
    EXPECT_EQ(Get(s, "1", "other"), "{}");
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, "other"));

    // When the last level ends, the next read loads the whole project again, including the
    // bulk-written items.
    w->SetBulk(false);
    EXPECT_EQ(Get(s, "1"), "{\"n\":100}");
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, kR));
    EXPECT_EQ(s.ListItems(kP, kO, kR, "issues")->size(), 20u);
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "21", "{}"));
    EXPECT_EQ(Get(s, "21"), "{}") << "writes after the bulk write reach the cache";
}

// Data made from a project's items is kept with them and counted in the
// cache's size, within the memory limit, until the project's next write.
TEST_F(ShadowStoreTest, DerivedDataIsCountedAndDroppedOnWrite) {
    ShadowStore s(dir_.path(), Options());
    int produced = 0;
    // doc(n) returns a producer that counts its calls and makes an n-byte string. The count shows
    // whether the store called it.
    const auto doc = [&](size_t n) {
        return [&produced, n] {
            ++produced;
            return std::make_shared<const std::string>(n, 'd');
        };
    };
    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "1", "\"" + std::string(998, 'a') + "\""));
    // The write alone did not load the project, so nothing can be held and HoldDerived returns
    // nullptr.
    EXPECT_EQ(s.HoldDerived(kP, kO, kR, "doc", 100, doc(100)), nullptr) << "the project is not in memory";
    ASSERT_EQ(Get(s, "1").size(), 1000u);
    ASSERT_EQ(s.TotalCacheSize(), 1064);

    auto held = s.HoldDerived(kP, kO, kR, "doc", 100, doc(100));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->size(), 100u);
    // Derived data counts its size plus 64: 100 + 64 = 164 on top of the item's 1064.
    EXPECT_EQ(s.TotalCacheSize(), 1064 + 164);
    std::weak_ptr<const std::string> weak = held;
    held.reset();
    EXPECT_FALSE(weak.expired()) << "the store keeps it";
    ASSERT_TRUE(s.HoldDerived(kP, kO, kR, "doc", 50, doc(50)));
    // Holding the same key again replaces the old entry: 1064 + 50 + 64 = 1178.
    EXPECT_EQ(s.TotalCacheSize(), 1064 + 114) << "the same key is replaced";

    ASSERT_TRUE(s.SetItem(kP, kO, kR, "issues", "2", "{}"));
    // Item 2 adds 2 + 64 = 66, and the write drops the derived entry.
    EXPECT_EQ(s.TotalCacheSize(), 1064 + 66) << "a write drops what was made from the items";

    // The memory limit: nothing is produced when there is no room.
    s.SetMemoryLimit(1064 + 66 + 163);
    produced = 0;
    EXPECT_EQ(s.HoldDerived(kP, kO, kR, "doc", 100, doc(100)), nullptr);
    EXPECT_EQ(produced, 0);
    EXPECT_TRUE(s.HoldDerived(kP, kO, kR, "doc", 99, doc(99)));
    EXPECT_EQ(s.TotalCacheSize(), 1064 + 66 + 163);
    // A producer that gives more than it announced is still held to the limit.
    EXPECT_EQ(s.HoldDerived(kP, kO, kR, "other", 0, doc(10)), nullptr);

    // A bulk write drops it with the cache, and holds nothing meanwhile.
    s.SetBulk(kP, kO, kR, true);
    EXPECT_EQ(s.TotalCacheSize(), 0);
    EXPECT_EQ(s.HoldDerived(kP, kO, kR, "doc", 1, doc(1)), nullptr);
    s.SetBulk(kP, kO, kR, false);

    // Derived data has its own share, whatever room the memory limit leaves.
    auto opts = Options();
    // Derived data has its own limit of 300. 164 + 164 exceeds it, but 164 + 114 = 278 fits. The
    // store still loads items 1 and 2 from disk (1064 + 66).
    opts.DerivedLimit = 300;
    ShadowStore shared(dir_.path(), opts);
    ASSERT_EQ(Get(shared, "1").size(), 1000u);
    EXPECT_TRUE(shared.HoldDerived(kP, kO, kR, "open", 100, doc(100)));
    EXPECT_EQ(shared.HoldDerived(kP, kO, kR, "closed", 100, doc(100)), nullptr) << "164 + 164 > 300";
    EXPECT_TRUE(shared.HoldDerived(kP, kO, kR, "closed", 50, doc(50)));
    EXPECT_EQ(shared.TotalCacheSize(), 1064 + 66 + 164 + 114);
}

// Repos a, b and c each hold one 1000-byte item, which counts as 1064 once loaded.
class EvictionTest : public ShadowStoreTest {
protected:
    void SetUp() override {
        for (const char* repo : {"a", "b", "c"}) {
            WriteText(ItemFile(repo, "issues", "1"), "\"" + std::string(998, 'x') + "\"");  // 1064 bytes each
        }
    }
};

TEST_F(EvictionTest, NoLimitKeepsEverything) {
    ShadowStore s(dir_.path(), Options());
    for (const char* repo : {"a", "b", "c"}) Get(s, "1", repo);
    EXPECT_EQ(s.LoadedProjectCount(), 3);
    EXPECT_EQ(s.TotalCacheSize(), 3 * 1064);
}

// The clock moves between reads so that every project has a distinct read time. With a limit of
// 100, below one project, the project just read stays loaded and every other is evicted.
TEST_F(EvictionTest, LimitBelowOneProjectKeepsOnlyTheOneBeingRead) {
    ShadowStore s(dir_.path(), Options());
    Get(s, "1", "a");
    clock_.Advance(std::chrono::seconds(1));
    Get(s, "1", "b");
    s.SetMemoryLimit(100);
    EXPECT_EQ(s.GetMemoryLimit(), 100);
    clock_.Advance(std::chrono::seconds(1));
    Get(s, "1", "a");
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, "a"));
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, "b"));
    clock_.Advance(std::chrono::seconds(1));
    Get(s, "1", "b");
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, "b"));
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, "a"));
    EXPECT_EQ(s.LoadedProjectCount(), 1);
}

// The limit fits two projects, so loading c must evict one of them. b has never been read and has
// a zero read time, so it goes first, although a was read an hour before c.
TEST_F(EvictionTest, NeverReadProjectGoesFirst) {
    ShadowStore s(dir_.path(), Options());
    Get(s, "1", "a");  // read now: has a read time
    // Loaded by a listing of an empty service: no read recorded for "b".
    ASSERT_TRUE(s.ListItems(kP, kO, "b", "pulls"));
    EXPECT_TRUE(s.GetLatestReadAt(kP, kO, "b").IsZero());
    clock_.Advance(std::chrono::hours(1));
    s.SetMemoryLimit(2 * 1064);
    Get(s, "1", "c");
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, "a"));
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, "b"));
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, "c"));
}

// The first read writes its time to the meta file. Later reads update the time only in memory
// until 60 seconds have passed since the last persisted one. At +30 s the file still says t; at
// +61 s it says t+61 s.
TEST_F(ShadowStoreTest, ReadTimesPersistAtMostOncePerMinute) {
    WriteText(ItemFile(kR, "issues", "1"), "{}");
    ShadowStore s(dir_.path(), Options());
    const std::string path = dir_ / "github/acme/widgets/.provider.meta";
    const util::Time t = clock_.Get();
    Get(s, "1");
    EXPECT_EQ(s.GetProviderMeta(kP, kO, kR)->LatestReadAt, t);
    clock_.Advance(std::chrono::seconds(30));
    Get(s, "1");
    EXPECT_EQ(s.GetLatestReadAt(kP, kO, kR), t.Add(std::chrono::seconds(30)));
    EXPECT_EQ(s.GetProviderMeta(kP, kO, kR)->LatestReadAt, t);
    clock_.Advance(std::chrono::seconds(31));
    Get(s, "1");
    EXPECT_EQ(s.GetProviderMeta(kP, kO, kR)->LatestReadAt, t.Add(std::chrono::seconds(61)));
    // Absent items record no read.
    clock_.Advance(std::chrono::seconds(120));
    // The absent item moves neither the in-memory nor the persisted read time.
    Get(s, "999");
    EXPECT_EQ(s.GetLatestReadAt(kP, kO, kR), t.Add(std::chrono::seconds(61)));
}

TEST_F(ShadowStoreTest, PersistFailureIsLoggedAndReadSucceeds) {
    WriteText(ItemFile(kR, "issues", "1"), "{}");
    // A meta file that is not a map makes persisting the read time fail.
    WriteText(dir_ / "github/acme/widgets/.provider.meta", "- not a map\n");
    auto sink = std::make_shared<logging::StringSink>();
    ShadowStoreOptions o = Options();
    o.Logger = logging::Logger(sink);
    ShadowStore s(dir_.path(), o);
    EXPECT_EQ(Get(s, "1"), "{}");
    const std::string log = sink->Contents();
    // The failure is logged with the project's provider, owner and repo. The read still returns
    // the item.
    EXPECT_NE(log.find("msg=\"failed to persist readAt\" provider=github owner=acme repo=widgets error="),
              std::string::npos)
        << log;
}

// A missing base directory warms nothing and returns 0. Otherwise warm-up loads the projects whose
// LatestReadAt falls within the window: recent (1 h) and older (2 h). It skips stale (25 h), never
// (zero) and the plain file at repo level.
TEST_F(ShadowStoreTest, WarmupLoadsRecentlyReadProjects) {
    ShadowStore absent(dir_ / "missing", Options());
    EXPECT_EQ(absent.WarmupCache(std::chrono::hours(24)), 0);

    const util::Time now = clock_.Get();
    ShadowStore setup(dir_.path(), Options());
    auto meta = [&](const char* repo, util::Duration age) {
        WriteText(ItemFile(repo, "issues", "1"), "\"" + std::string(998, 'x') + "\"");
        core::ProviderMeta m;
        // A negative age leaves LatestReadAt zero, which stands for a project never read.
        if (age.count() >= 0) m.LatestReadAt = now.Add(-age);
        ASSERT_TRUE(setup.SetProviderMeta(kP, kO, repo, m));
    };
    meta("recent", std::chrono::hours(1));
    meta("older", std::chrono::hours(2));
    meta("stale", std::chrono::hours(25));
    meta("never", util::Duration(-1));
    WriteText(dir_ / "github/acme/file-not-dir", "x");

    ShadowStore s(dir_.path(), Options());
    EXPECT_EQ(s.WarmupCache(std::chrono::hours(24)), 2);
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, "recent"));
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, "older"));
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, "stale"));
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, "never"));
    EXPECT_EQ(s.GetLatestReadAt(kP, kO, "older"), now.Add(-std::chrono::hours(2)));

    // A limit for one project keeps the most recently read one.
    ShadowStore limited(dir_.path(), Options());
    // A limit of 1500 fits one 1064-byte project, so warm-up keeps the most recently read one and
    // returns 1.
    limited.SetMemoryLimit(1500);
    EXPECT_EQ(limited.WarmupCache(std::chrono::hours(24)), 1);
    EXPECT_TRUE(limited.IsCacheLoaded(kP, kO, "recent"));
    EXPECT_FALSE(limited.IsCacheLoaded(kP, kO, "older"));
}

// The most recently read project cannot be loaded (a service directory whose
// name the store refuses): a limit
// below one project then keeps the next one that did load, as a read of it
// would.
TEST_F(ShadowStoreTest, WarmupKeepsTheMostRecentProjectThatLoaded) {
    const util::Time now = clock_.Get();
    ShadowStore setup(dir_.path(), Options());
    int age = 0;
    for (const char* repo : {"broken", "second", "third"}) {
        WriteText(ItemFile(repo, "issues", "1"), "\"" + std::string(998, 'x') + "\"");
        core::ProviderMeta m;
        // The ages are 1 h, 2 h and 3 h, so "broken" is the most recent.
        m.LatestReadAt = now.Add(-std::chrono::hours(++age));
        ASSERT_TRUE(setup.SetProviderMeta(kP, kO, repo, m));
    }
    std::filesystem::create_directories(dir_ / "github/acme/broken/we\\ird");

    ShadowStore s(dir_.path(), Options());
    // With the limit below one project and "broken" failing to load, only "second" is left in
    // memory.
    s.SetMemoryLimit(1000);
    EXPECT_EQ(s.WarmupCache(std::chrono::hours(24)), 1);
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, "broken"));
    EXPECT_TRUE(s.IsCacheLoaded(kP, kO, "second"));
    EXPECT_FALSE(s.IsCacheLoaded(kP, kO, "third"));
}

}  // namespace
}  // namespace ruvo::store

namespace ruvo::store {
namespace {

// Every case must get the same verdict from IsValidJSON and from nlohmann's parser. The
// 100,000-deep array checks deep nesting in both directions: closed it is valid, left open it is
// not. The invalid list covers leading zeros, lone surrogates, raw control characters, bad UTF-8
// and an embedded NUL. It also has a raw newline deep inside a long string.
TEST(IsValidJSONTest, AgreesWithTheGrammar) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string valid[] = {
        "{}",
        "[]",
        " 1 ",
        "\"a\"",
        "0",
        "-0.5e+3",
        "1E9",
        "true",
        "null",
        "\n{\"a\" : [ ]}\t",
        deep,
        "{\"a\":[1,-0.5e+3,true,false,null,{\"b\":\"\\u00e9\\ud83d\\ude00 \xc3\xa9 \\/\\b\\f\\n\\r\\t\\\"\\\\\"}]}",
        "\"long string with no specials at all, well past eight bytes\"",
    };
    const std::string invalid[] = {
        "",
        " ",
        "{",
        "}",
        "{\"a\"}",
        "{\"a\":1,}",
        "[1,]",
        "01",
        "1.",
        ".5",
        "-",
        "+1",
        "1e",
        "\"\x01\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\xff\"",
        "\"\xc3\"",
        "tru",
        "nul",
        "{} x",
        "[1 2]",
        "{1:2}",
        "\"\\q\"",
        "\"abc",
        "\"\\u12g4\"",
        "[",
        std::string(100000, '['),
        std::string("[\0]", 3),
        "\"abcdefghijklmnop\nqrs\"",
    };
    for (const auto& s : valid) {
        EXPECT_TRUE(IsValidJSON(s)) << s.substr(0, 80);
        EXPECT_TRUE(nlohmann::json::accept(s)) << s.substr(0, 80);
    }
    for (const auto& s : invalid) {
        EXPECT_FALSE(IsValidJSON(s)) << s.substr(0, 80);
        EXPECT_FALSE(nlohmann::json::accept(s)) << s.substr(0, 80);
    }
    // Compacting keeps every value and leaves no blank outside strings.
    // (The deep case has no blanks; nlohmann's comparison would recurse
    // 100,000 levels.)
    EXPECT_EQ(CompactJSON(deep), deep);
    // The compacted form of each valid case must stay valid and parse to the same value as the
    // original.
    for (const auto& s : valid) {
        if (s == deep) continue;
        const std::string c = CompactJSON(s);
        EXPECT_TRUE(IsValidJSON(c)) << c.substr(0, 80);
        EXPECT_EQ(nlohmann::json::parse(c), nlohmann::json::parse(s)) << s.substr(0, 80);
    }
    EXPECT_EQ(CompactJSON("\n{\"a\" : [ ]}\t"), "{\"a\":[]}");
    // Inside strings an escaped backslash and an escaped quote keep their neighbouring blanks.
    // Only the blanks between tokens go.
    EXPECT_EQ(CompactJSON("[ \"\\\\\" , \" \\\" \" ]"), "[\"\\\\\",\" \\\" \"]");
}

}  // namespace
}  // namespace ruvo::store
