/*
 * Exercises PathIndex, which keeps each id under exactly one key such as "issues/open", and the
 * free functions that build one from a store. Update moves ids, List and Has read them, Load and
 * Persist round-trip a pretty-printed JSON file, and EnsurePersisted writes "{}" only when nothing
 * exists yet. Persist writes only after a change, and a failed Load or Persist leaves memory as it
 * was. An empty path gives a memory-only index whose Load and Persist report that no path is set.
 * RebuildPathIndex files stored items under "<service>/<state>", and OpenPathIndex falls back to
 * it when the file cannot be loaded.
 */
#include "github/path_index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "store/shadow_store.hpp"
#include "store/file_helpers.hpp"

namespace ruvo::github {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(PathIndexTest, UpdateMovesBetweenKeysAndListSortsByBytes) {
    TempDir dir;
    // The "p" directory is not created here, so the Persist below has to create it.
    PathIndex index(dir / "p/.path-index.json");
    index.Update("7", "issues/open");
    // A second Update for the same id moves it rather than adding a copy, so "issues/open" is left
    // empty.
    index.Update("7", "issues/closed");
    EXPECT_TRUE(index.List("issues/open").empty());
    EXPECT_TRUE(index.Has("issues/closed", "7"));
    EXPECT_FALSE(index.Has("issues/open", "7"));
    for (const char* id : {"9", "1", "10"}) index.Update(id, "issues/open");
    // Ordering compares bytes, not numbers: "10" sorts before "9" because '1' is below '9', and
    // "1" comes before "10" as its prefix.
    EXPECT_EQ(index.List("issues/open"), (std::vector<std::string>{"1", "10", "9"}));
    // An unknown key lists as empty rather than failing.
    EXPECT_TRUE(index.List("nothing").empty());
    ASSERT_TRUE(index.Persist());
    // Keys appear in sorted order with two-space indentation, one id per line and no trailing
    // newline.
    EXPECT_EQ(
        ReadText(index.Path()),
        "{\n  \"issues/closed\": [\n    \"7\"\n  ],\n  \"issues/open\": [\n    \"1\",\n    \"10\",\n    \"9\"\n  ]\n}");
    // The written file gets mode 0644.
    EXPECT_EQ(testing::ModeOf(index.Path()), 0644);
    // Moving the last id out of a key drops the key from the file.
    index.Update("7", "issues/open");
    ASSERT_TRUE(index.Persist());
    EXPECT_EQ(ReadText(index.Path()).find("closed"), std::string::npos);
}

TEST(PathIndexTest, LoadPersistAndDirtyTracking) {
    TempDir dir;
    const std::string path = dir / ".path-index.json";
    // The file carries an empty list and id "3" under two keys, which Load must reduce to one.
    WriteText(path, "{\"issues/open\":[\"3\",\"1\"],\"issues/closed\":[],\"issues/x\":[\"3\"]}");
    PathIndex index(path);
    ASSERT_TRUE(index.Load());
    EXPECT_TRUE(index.Has("issues/open", "1"));
    // One id under two keys: exactly one of them keeps it.
    EXPECT_NE(index.Has("issues/open", "3"), index.Has("issues/x", "3"));
    // Unchanged content: no write.
    std::filesystem::remove(path);
    // Id "1" is already under "issues/open", so this Update changes nothing and the Persist below
    // skips the write, leaving the deleted file absent.
    index.Update("1", "issues/open");
    ASSERT_TRUE(index.Persist());
    EXPECT_FALSE(std::filesystem::exists(path));
    // A new id marks the index changed, so this Persist recreates the file.
    index.Update("2", "issues/open");
    ASSERT_TRUE(index.Persist());
    EXPECT_TRUE(std::filesystem::exists(path));
    // A second index on the same file sees the written id, closing the round trip.
    PathIndex again(path);
    ASSERT_TRUE(again.Load());
    EXPECT_TRUE(again.Has("issues/open", "2"));
}

TEST(PathIndexTest, BadFilesLeaveIndexUnchanged) {
    TempDir dir;
    const std::string path = dir / ".path-index.json";
    PathIndex index(path);
    // This in-memory entry must survive every failed Load below.
    index.Update("5", "issues/open");
    // No file exists yet, which is reported as a read failure rather than a parse failure.
    auto missing = index.Load();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("failed to read path index file: ")) << missing.error().message();
    // Each text fails differently: not JSON, truncated, a top-level array, a string instead of a
    // list, a number as id, a nested list, empty input and null.
    const char* bad[] = {"not json",
                         "{\"issues/open\": [\"1\"",
                         "[]",
                         "{\"issues/open\": \"1\"}",
                         "{\"issues/open\": [1]}",
                         "{\"issues/open\": [[\"1\"]]}",
                         "",
                         "null"};
    for (const char* text : bad) {
        WriteText(path, text);
        auto s = index.Load();
        ASSERT_FALSE(s) << text;
        EXPECT_TRUE(s.error().message().starts_with("failed to parse path index file: ")) << s.error().message();
        EXPECT_EQ(index.List("issues/open"), std::vector<std::string>{"5"});
    }
    // An empty path makes a memory-only index.
    PathIndex memory("");
    EXPECT_EQ(memory.Load().error().message(), "path index file path is not set");
    EXPECT_EQ(memory.Persist().error().message(), "path index file path is not set");
}

TEST(PathIndexTest, EnsurePersistedAndExists) {
    TempDir dir;
    PathIndex index(dir / "a/b/.path-index.json");
    EXPECT_FALSE(index.Exists());
    // With no file, EnsurePersisted creates the missing "a/b" directories and writes an empty
    // object.
    ASSERT_TRUE(index.EnsurePersisted());
    EXPECT_EQ(ReadText(index.Path()), "{}");
    EXPECT_TRUE(index.Exists());
    WriteText(index.Path(), "{\"k\":[]}");
    ASSERT_TRUE(index.EnsurePersisted());  // exists: not rewritten
    EXPECT_EQ(ReadText(index.Path()), "{\"k\":[]}");

    // Without a path, EnsurePersisted still succeeds and Exists reports true afterwards.
    PathIndex memory("");
    EXPECT_FALSE(memory.Exists());
    ASSERT_TRUE(memory.EnsurePersisted());
    EXPECT_TRUE(memory.Exists());

    // A file in the way of the directory: Persist fails and retries later.
    WriteText(dir / "blocked", "x");
    // A regular file named "blocked" sits where the index's directory must go.
    PathIndex blocked(dir / "blocked/.path-index.json");
    blocked.Update("1", "issues/open");
    auto s = blocked.Persist();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("failed to create directory for path index: ")) << s.error().message();
    // The failed Persist kept the pending change, so once the obstacle is gone the retry writes
    // the file.
    std::filesystem::remove(dir / "blocked");
    ASSERT_TRUE(blocked.Persist());
    EXPECT_TRUE(std::filesystem::exists(dir / "blocked/.path-index.json"));
}

TEST(PathIndexTest, RebuildFromStore) {
    TempDir dir;
    store::ShadowStoreOptions opts;
    opts.Logger = logging::Logger::Discard();
    auto store = std::make_shared<store::ShadowStore>(dir.path(), opts);
    // Of these five items only 5 and 8 carry a string "state"; 6 has none, 9 is not an object and
    // 10 has a number, so those three stay out of the index.
    ASSERT_TRUE(store->SetItem("github", "o", "r", "issues", "5", "{\"state\":\"open\"}"));
    ASSERT_TRUE(store->SetItem("github", "o", "r", "issues", "6", "{\"title\":\"no state\"}"));
    ASSERT_TRUE(store->SetItem("github", "o", "r", "issues", "8", "{\"state\":\"closed\"}"));
    ASSERT_TRUE(store->SetItem("github", "o", "r", "issues", "9", "[\"not an object\"]"));
    ASSERT_TRUE(store->SetItem("github", "o", "r", "issues", "10", "{\"state\":42}"));

    PathIndex index("");
    EXPECT_EQ(RebuildPathIndex(nullptr, store.get(), "github", "o", "r", {"issues"}).error().message(),
              "pathIndex is nil");
    // A null store is accepted and reports success.
    ASSERT_TRUE(RebuildPathIndex(&index, nullptr, "github", "o", "r", {"issues"}));
    ASSERT_TRUE(RebuildPathIndex(&index, store.get(), "github", "o", "r", {"issues"}));
    EXPECT_EQ(index.List("issues/open"), std::vector<std::string>{"5"});
    EXPECT_EQ(index.List("issues/closed"), std::vector<std::string>{"8"});
    EXPECT_FALSE(index.Has("issues/open", "6"));

    // A service name containing a separator fails the store listing, and the store's message is
    // wrapped with the service name.
    auto bad = RebuildPathIndex(&index, store.get(), "github", "o", "r", {"a/b"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "failed to list items for service a/b: invalid service: segment contains path separator: \"a/b\"");

    // OpenPathIndex: rebuilds when the file is unusable, loads it otherwise.
    const std::string file = PathIndexFile(dir.path(), "github", "o", "r");
    // The truncated JSON makes Load fail, so OpenPathIndex rebuilds from the store and logs the
    // reason.
    WriteText(file, "{\"issues/open\": [");
    auto sink = std::make_shared<logging::StringSink>();
    auto opened = OpenPathIndex(dir.path(), store.get(), "github", "o", "r", {"issues"}, logging::Logger(sink));
    EXPECT_EQ(opened->List("issues/open"), std::vector<std::string>{"5"});
    EXPECT_NE(sink->Contents().find("msg=\"rebuilding path index from store\" provider=github owner=o repo=r reason="),
              std::string::npos);
    // Persisting the rebuilt index makes the file loadable, so the next OpenPathIndex reads it
    // instead of rebuilding.
    ASSERT_TRUE(opened->Persist());
    auto loaded = OpenPathIndex(dir.path(), store.get(), "github", "o", "r", {"issues"}, logging::Logger::Discard());
    EXPECT_EQ(loaded->List("issues/closed"), std::vector<std::string>{"8"});
}

TEST(PathIndexTest, ExtractState) {
    EXPECT_EQ(ExtractStateFromJSON("{\"state\":\"open\"}"), "open");
    // Any string value is returned as is, even one that is not a known state; a missing key, input
    // that is not JSON and null all give an empty string.
    EXPECT_EQ(ExtractStateFromJSON("{\"state\":\"weird\",\"x\":1}"), "weird");
    EXPECT_EQ(ExtractStateFromJSON("{}"), "");
    EXPECT_EQ(ExtractStateFromJSON("nope"), "");
    EXPECT_EQ(ExtractStateFromJSON("{\"state\":null}"), "");
}

// Two writers push the same 200 ids between two keys and persist every 100th step while three
// readers list and probe, checking that no id is lost or duplicated.
TEST(PathIndexTest, ConcurrentUpdatesReadsAndPersists) {
    TempDir dir;
    PathIndex index(dir / ".path-index.json");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) {
                // The writers disagree: at i = 1 writer 0 picks "issues/open" ((1+0)%2 = 1) and
                // writer 1 picks "issues/closed" ((1+1)%2 = 0), so ids keep flipping between keys.
                index.Update(std::to_string(i % 200), (i + w) % 2 ? "issues/open" : "issues/closed");
                if (i % 100 == 0) {
                    EXPECT_TRUE(index.Persist());
                }
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                auto open = index.List("issues/open");
                for (const auto& id : open) (void)index.Has("issues/closed", id);
            }
        });
    }
    threads[0].join();
    threads[1].join();
    // Readers run until both writers are done.
    stop = true;
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    ASSERT_TRUE(index.Persist());
    PathIndex back(index.Path());
    ASSERT_TRUE(back.Load());
    // Every id from 0 to 199 ends under exactly one key, so the two lists add up to 200.
    EXPECT_EQ(back.List("issues/open").size() + back.List("issues/closed").size(), 200u);
    // The reloaded file matches memory, so the final Persist captured the last state.
    EXPECT_EQ(back.List("issues/open"), index.List("issues/open"));
}

}  // namespace
}  // namespace ruvo::github
