/*
 * Tests PathResolver, which presents one repository's stored issues as a read-only tree: "issues",
 * its "open" and "closed" directories, "<id>.md" files rendered from each item, ".index.json"
 * documents per service and per state, and the shortcut "issues/<id>.md". A directory's members
 * come from the PathIndex, and an id appears only when it is indexed under that key and its stored
 * item decodes. Resolve returns whole content, Stat only metadata and Open a ContentSource, and
 * all three must agree on sizes and errors. Further tests cover snapshots held by open files,
 * memoized sizes, index documents kept by the store and listings reused while the store generation
 * and index stay unchanged.
 */
#include "github/path_resolver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <thread>

#include "store/file_helpers.hpp"
#include "store/shadow_store.hpp"
#include "util/json.hpp"

namespace ruvo::github {
namespace {

using testing::TempDir;

// Parses an RFC 3339 constant; the result is dereferenced unchecked, so each caller here passes a
// valid literal.
util::Time T(const char* text) { return *util::ParseRFC3339(text); }

class PathResolverTest : public ::testing::Test {
protected:
    // Each test gets a fresh store in its own temp directory and a memory-only index (empty path),
    // served as provider "github", owner "acme", repo "widgets".
    void SetUp() override {
        store::ShadowStoreOptions opts;
        opts.Logger = logging::Logger::Discard();
        store_ = std::make_shared<store::ShadowStore>(dir_.path(), opts);
        index_ = std::make_shared<PathIndex>("");
        resolver_ = std::make_unique<PathResolver>(store_, index_, "github", "acme", "widgets");
        // The default logger is silenced for the test and restored in TearDown so later tests log
        // normally.
        logging::SetDefault(logging::Logger::Discard());
    }
    void TearDown() override { logging::SetDefault(logging::Logger()); }

    GitHubIssueItemFile Issue(int64_t n, const std::string& state, const char* updated = "2024-01-01T00:00:00Z") {
        GitHubIssueItemFile f;
        // Fetch time is offset by n seconds so every issue has its own mod time; the base carries
        // fractional seconds and a non-UTC offset.
        f.FetchedAt = T("2024-06-01T10:00:00.5+02:00").Add(std::chrono::seconds(n));
        f.Number = n;
        f.Title = "Issue " + std::to_string(n);
        f.State = state;
        f.CreatedAt = T("2024-01-01T00:00:00Z");
        f.UpdatedAt = T(updated);
        // The body is n bytes long, so each issue renders to a different size.
        f.Body = std::string(static_cast<size_t>(n), 'b');
        return f;
    }
    // Writes an item the way a poll would: stores it encoded with indent 2 and moves its id to
    // "issues/<state>" in the index, keeping store and index in step.
    void Put(const GitHubIssueItemFile& f) {
        ASSERT_TRUE(
            store_->SetItem("github", "acme", "widgets", "issues", std::to_string(f.Number), EncodeItemFile(f, 2)));
        index_->Update(std::to_string(f.Number), "issues/" + f.State);
    }

    TempDir dir_;
    std::shared_ptr<store::ShadowStore> store_;
    std::shared_ptr<PathIndex> index_;
    std::unique_ptr<PathResolver> resolver_;
};

TEST_F(PathResolverTest, ListsDirectories) {
    // The root lists only "issues".
    auto top = resolver_->ListChildren("");
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 1u);
    EXPECT_EQ((*top)[0].Name, "issues");
    EXPECT_TRUE((*top)[0].IsDir);
    auto states = resolver_->ListChildren("issues");
    ASSERT_TRUE(states);
    // State directories come in the order open, closed, not alphabetically, and carry size 0 and a
    // zero mod time.
    ASSERT_EQ(states->size(), 2u);
    EXPECT_EQ((*states)[0].Name, "open");
    EXPECT_EQ((*states)[1].Name, "closed");
    EXPECT_TRUE((*states)[1].IsDir && (*states)[1].Size == 0 && (*states)[1].ModTime.IsZero());
    // Unknown services and states, paths that are too deep and a trailing slash are all not found.
    for (const char* bad : {"pulls", "issues/pending", "issues/open/x", "a/b/c/d", "issues/"}) {
        auto r = resolver_->ListChildren(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().Is(ErrNotFound)) << bad;
    }
    // A known state with no indexed ids lists as empty, not as an error.
    auto empty = resolver_->ListChildren("issues/open");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(PathResolverTest, ListsStateDirectoryWithExactSizes) {
    for (int n : {1, 2, 10}) Put(Issue(n, "open"));
    Put(Issue(7, "closed"));
    // Id 99 is indexed but has no stored item, so the listing omits it, and closed 7 belongs to
    // the other directory; three entries remain.
    index_->Update("99", "issues/open");  // indexed but not stored
    auto list = resolver_->ListChildren("issues/open");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 3u);
    // Names follow the byte order of the ids, so "10.md" comes before "2.md".
    const char* names[] = {"1.md", "10.md", "2.md"};
    const int numbers[] = {1, 10, 2};
    for (size_t i = 0; i < 3; ++i) {
        const auto& e = (*list)[i];
        EXPECT_EQ(e.Name, names[i]);
        EXPECT_FALSE(e.IsDir);
        const auto f = Issue(numbers[i], "open");
        // The listed size is the exact length of the rendered markdown, the mod time is the fetch
        // time, and Resolve reports the same size.
        EXPECT_EQ(e.Size, static_cast<int64_t>(RenderIssueMarkdown(f).size()));
        EXPECT_EQ(e.ModTime, f.FetchedAt);
        auto node = resolver_->Resolve(std::string("issues/open/") + names[i]);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->Size, e.Size);
    }
}

TEST_F(PathResolverTest, ResolvesFilesOnlyInTheirStateDirectory) {
    Put(Issue(7, "closed"));
    auto dir = resolver_->Resolve("issues");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->IsDir);
    // A state directory resolves even when it has no files.
    ASSERT_TRUE(resolver_->Resolve("issues/open"));
    auto node = resolver_->Resolve("issues/closed/7.md");
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_FALSE(node->IsDir);
    EXPECT_EQ(node->Content, RenderIssueMarkdown(Issue(7, "closed")));
    EXPECT_EQ(node->Size, static_cast<int64_t>(node->Content.size()));
    EXPECT_TRUE(node->ModTime.Identical(Issue(7, "closed").FetchedAt));
    // A file resolves only in the directory of its current state and only with the exact lowercase
    // ".md" suffix; an empty id, an unknown state or service, a path below a file, a doubled
    // slash, ".index.json" at the root and the empty path are all not found.
    for (const char* bad : {"issues/open/7.md", "issues/open/7", "issues/closed/7.MD", "issues/closed/.md",
                            "issues/pending", "issues/pending/.index.json", "pulls", ".index.json", "",
                            "issues/closed/8.md", "pulls/open/7.md", "issues/closed/7.md/x", "issues//7.md"}) {
        auto r = resolver_->Resolve(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().Is(ErrNotFound)) << bad;
    }
}

// issues/<n>.md reaches an issue in whichever state it is, follows a state
// change, and is never listed.
TEST_F(PathResolverTest, IssuePathWithoutStateResolvesInAnyStateAndIsNotListed) {
    Put(Issue(7, "closed"));
    Put(Issue(8, "open"));
    for (const auto& [path, state] :
         std::map<std::string, std::string>{{"issues/7.md", "closed"}, {"issues/8.md", "open"}}) {
        // Each path expects its own issue: "issues/7.md" is closed 7 and "issues/8.md" is open 8.
        const auto f = Issue(path == "issues/7.md" ? 7 : 8, state);
        auto node = resolver_->Resolve(path);
        ASSERT_TRUE(node) << path;
        EXPECT_EQ(node->Content, RenderIssueMarkdown(f)) << path;
        auto stat = resolver_->Stat(path);
        ASSERT_TRUE(stat) << path;
        EXPECT_EQ(stat->Size, node->Size) << path;
    }
    // Put moves 7 to "issues/open" in the index, and the stateless path follows it.
    Put(Issue(7, "open"));  // reopened
    auto moved = resolver_->Resolve("issues/7.md");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->Content, RenderIssueMarkdown(Issue(7, "open")));

    index_->Update("99", "issues/open");  // indexed but not stored
    // The stateless form still needs a stored, indexed id and the exact ".md" suffix, and exists
    // only under "issues".
    for (const char* bad : {"issues/9.md", "issues/99.md", "issues/7", "issues/7.MD", "issues/.md", "pulls/7.md"}) {
        auto r = resolver_->Resolve(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().Is(ErrNotFound)) << bad;
    }
    auto listed = resolver_->ListChildren("issues");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);  // open and closed only
}

TEST_F(PathResolverTest, IndexFilesOfServiceAndState) {
    Put(Issue(1, "open", "2024-01-01T00:00:00Z"));
    Put(Issue(2, "closed", "2024-01-03T00:00:00Z"));
    Put(Issue(3, "open", "2024-01-02T00:00:00Z"));
    // Taken before the call, to show that the index document's mod time is the moment it was
    // produced, not a stored time.
    const util::Time before = util::Time::Now();
    auto all = resolver_->Resolve("issues/.index.json");
    ASSERT_TRUE(all);
    std::vector<IndexEntry> entries;
    // Each entry is rebuilt from the same Issue arguments that Put stored, so the expected
    // document must match byte for byte.
    for (int n : {1, 2, 3})
        entries.push_back(ConvertToIndexEntry(Issue(n, n == 2 ? "closed" : "open",
                                                    n == 1   ? "2024-01-01T00:00:00Z"
                                                    : n == 2 ? "2024-01-03T00:00:00Z"
                                                             : "2024-01-02T00:00:00Z")));
    EXPECT_EQ(all->Content, GenerateIndexJSON(entries));
    EXPECT_EQ(all->Size, static_cast<int64_t>(all->Content.size()));
    EXPECT_FALSE(all->ModTime < before);

    auto open = resolver_->Resolve("issues/open/.index.json");
    ASSERT_TRUE(open);
    // The state document holds only that state's entries, 1 and 3.
    EXPECT_EQ(open->Content, GenerateIndexJSON({entries[0], entries[2]}));
    // Entries are ordered by update time, newest first: 3 (updated 2 January) precedes 1 (1
    // January).
    EXPECT_LT(open->Content.find("\"number\": 3"), open->Content.find("\"number\": 1"));
}

TEST_F(PathResolverTest, UndecodableItemsAreSkippedInListingsAndFailOnResolve) {
    Put(Issue(1, "open"));
    // Item 2 is stored with a string "number", which does not decode as an issue.
    ASSERT_TRUE(store_->SetItem("github", "acme", "widgets", "issues", "2", "{\"number\":\"two\"}"));
    index_->Update("2", "issues/open");
    auto list = resolver_->ListChildren("issues/open");
    ASSERT_TRUE(list);
    // The listing skips the undecodable item without failing.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Name, "1.md");
    auto idx = resolver_->Resolve("issues/open/.index.json");
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->Content.find("two"), std::string::npos);
    // Resolving it directly reports the decode error, not not-found.
    auto r = resolver_->Resolve("issues/open/2.md");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to unmarshal item file: ")) << r.error().message();
    EXPECT_FALSE(r.error().Is(ErrNotFound));
}

TEST_F(PathResolverTest, StoreErrorsAbortListings) {
    Put(Issue(1, "open"));
    // Break the project's cache load, then make item 1 unreadable as JSON.
    testing::WriteText(dir_ / ("github/acme/widgets/issues/" + store::EncodeID("1") + ".json"), "{broken");
    // A new store over the same directory has nothing cached, so it must read the broken file from
    // disk.
    auto fresh =
        std::make_shared<store::ShadowStore>(dir_.path(), store::ShadowStoreOptions{logging::Logger::Discard(), {}});
    PathResolver resolver(fresh, index_, "github", "acme", "widgets");
    auto list = resolver.ListChildren("issues/open");
    // Unlike a decode failure, a store read error aborts the whole listing, and the index document
    // and the file fail as well.
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().message().starts_with("invalid JSON in item file: ")) << list.error().message();
    EXPECT_FALSE(resolver.Resolve("issues/open/.index.json"));
    EXPECT_FALSE(resolver.Resolve("issues/open/1.md"));
}

TEST_F(PathResolverTest, SizeMemoNeverServesStaleFigures) {
    Put(Issue(5, "open"));
    auto first = resolver_->ListChildren("issues/open");
    ASSERT_TRUE(first);
    // Listing one file memoizes one size.
    EXPECT_EQ(resolver_->MemoEntries(), 1u);
    auto again = resolver_->ListChildren("issues/open");
    EXPECT_EQ((*again)[0].Size, (*first)[0].Size);
    // A rewrite with a longer body changes the size at once.
    auto f = Issue(5, "open");
    f.Body += " and more";
    // The later fetch time and longer body both show up in the next listing, so the memo does not
    // hand back the earlier figure.
    f.FetchedAt = f.FetchedAt.Add(std::chrono::seconds(1));
    Put(f);
    auto after = resolver_->ListChildren("issues/open");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)[0].Size, static_cast<int64_t>(RenderIssueMarkdown(f).size()));
    EXPECT_EQ((*after)[0].ModTime, f.FetchedAt);
    EXPECT_GT(resolver_->MemoBytes(), 0);
}

// Reads a whole source in chunks of `chunk` bytes, as the kernel does.
std::string ReadAll(const core::ContentSource& source, size_t chunk) {
    std::string out;
    std::string buf(chunk, '\0');
    // Stops at the reported size, on a read error, or on a zero-length read, so a source that
    // delivers less than its size cannot loop forever.
    for (int64_t off = 0; off < source.Size();) {
        auto n = source.ReadAt(off, buf.data(), chunk);
        EXPECT_TRUE(n) << n.error().message();
        if (!n || *n == 0) break;
        out.append(buf, 0, *n);
        off += static_cast<int64_t>(*n);
    }
    return out;
}

TEST_F(PathResolverTest, StatAndOpenAgreeWithResolveByteForByte) {
    // Issues that exercise escaping, empty parts, long discussions and equal
    // update times (whose order must stay the collection order).
    std::vector<GitHubIssueItemFile> files;
    // Odd numbers (1, 3, 11) go to open and even ones (2, 10, 12) to closed; 10, 11 and 12 share
    // the 1 February update time.
    for (int n : {1, 2, 3, 10, 11, 12}) {
        auto f = Issue(n, n % 2 ? "open" : "closed", n >= 10 ? "2024-02-01T00:00:00Z" : "2024-01-01T00:00:00Z");
        // Issue 1 gets a nanosecond update time with a +02:00 offset, which also makes its entry
        // the newest.
        if (n == 1) f.UpdatedAt = T("2024-03-01T12:00:00.123456789+02:00");
        // Issue 2's title carries angle brackets, an ampersand and double quotes.
        f.Title = n == 2 ? "Fix: <crash> & \"quotes\"" : "yes";
        // Issue 3 has an empty body; the others mix a multi-byte sequence, an invalid byte and a
        // tab with n × 997 filler bytes, so issue 12 alone has 11964 filler bytes.
        f.Body = n == 3
                     ? ""
                     : "line \xe2\x80\xa8 sep, bad \xff utf-8, tab\t" + std::string(static_cast<size_t>(n) * 997, 'x');
        f.Labels = n == 10 ? std::vector<std::string>{"-wip", "priority: high"} : std::vector<std::string>{};
        // Issue n gets n comments; comment c has an empty author when c is a multiple of 3 and a
        // body of c × 301 bytes.
        for (int c = 0; c < n; ++c) {
            f.Comments.push_back({c, c % 3 ? "hubot" : "", std::string(static_cast<size_t>(c) * 301, 'c'),
                                  T("2024-01-02T00:00:00Z"), T("2024-01-02T00:00:00Z")});
        }
        files.push_back(f);
        Put(f);
    }
    index_->Update("99", "issues/open");  // indexed but not stored
    // Item 50 is indexed as closed but its number is a string, so it cannot decode.
    ASSERT_TRUE(store_->SetItem("github", "acme", "widgets", "issues", "50", "{\"number\":\"fifty\"}"));
    index_->Update("50", "issues/closed");  // does not decode

    // The index documents as the reference writer produces them, from the
    // entries in collection order (open ids, then closed, ascending bytes).
    auto entriesOf = [&](std::vector<int> numbers) {
        std::vector<IndexEntry> out;
        for (int n : numbers) {
            for (const auto& f : files) {
                if (f.Number == n) out.push_back(ConvertToIndexEntry(f));
            }
        }
        return GenerateIndexJSON(out);
    };
    // The expected service document thus lists 1 (March), then 11, 10, 12 (tied in February, kept
    // in collection order), then 3 and 2 (tied in January).
    const std::map<std::string, std::string> documents = {
        {"issues/.index.json", entriesOf({1, 11, 3, 10, 12, 2})},
        {"issues/open/.index.json", entriesOf({1, 11, 3})},
        {"issues/closed/.index.json", entriesOf({10, 12, 2})},
    };

    // Failing paths are included too: 50 does not decode, 99 is not stored, 2 sits in the wrong
    // state, "pending" is unknown and "nothing" is not a service.
    const char* paths[] = {"issues/open/1.md",
                           "issues/closed/2.md",
                           "issues/open/3.md",
                           "issues/closed/12.md",
                           "issues/.index.json",
                           "issues/open/.index.json",
                           "issues/closed/.index.json",
                           "issues",
                           "issues/open",
                           "issues/closed/50.md",
                           "issues/open/99.md",
                           "issues/open/2.md",
                           "issues/pending/.index.json",
                           "nothing"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        auto resolved = resolver_->Resolve(path);
        auto stat = resolver_->Stat(path);
        auto open = resolver_->Open(path);
        // Stat and Open must succeed and fail exactly when Resolve does, with the same message and
        // the same not-found status.
        ASSERT_EQ(stat.has_value(), resolved.has_value());
        ASSERT_EQ(open.has_value(), resolved.has_value());
        if (!resolved) {
            EXPECT_EQ(stat.error().message(), resolved.error().message());
            EXPECT_EQ(open.error().message(), resolved.error().message());
            EXPECT_EQ(stat.error().Is(ErrNotFound), resolved.error().Is(ErrNotFound));
            continue;
        }
        EXPECT_EQ(stat->IsDir, resolved->IsDir);
        EXPECT_EQ(open->IsDir, resolved->IsDir);
        EXPECT_EQ(stat->Size, resolved->Size);
        EXPECT_EQ(open->Size, resolved->Size);
        // Stat and Open carry no inline content, and Stat never carries a source.
        EXPECT_TRUE(stat->Content.empty() && open->Content.empty());
        EXPECT_EQ(stat->Source, nullptr);
        // Index documents are timed when they are produced, so they are compared by content
        // instead of by mod time.
        if (documents.contains(path)) {
            EXPECT_EQ(resolved->Content, documents.at(path));
        } else {
            EXPECT_TRUE(stat->ModTime.Identical(resolved->ModTime));
            EXPECT_TRUE(open->ModTime.Identical(resolved->ModTime));
        }
        // Directories open without a source.
        if (resolved->IsDir) {
            EXPECT_EQ(open->Source, nullptr);
            continue;
        }
        ASSERT_NE(open->Source, nullptr);
        EXPECT_EQ(open->Source->Size(), resolved->Size);
        // Chunks of 1, 7 and 4096 bytes and of 1 MiB must all reassemble the same bytes, whether
        // smaller or larger than the file.
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
            EXPECT_EQ(ReadAll(*open->Source, chunk), resolved->Content) << "chunk " << chunk;
        }
        // A read may start anywhere, also in the middle of an element.
        const int64_t mid = resolved->Size / 3;
        std::string part(300, '\0');
        auto n = open->Source->ReadAt(mid, part.data(), part.size());
        ASSERT_TRUE(n);
        EXPECT_EQ(part.substr(0, *n), resolved->Content.substr(static_cast<size_t>(mid), 300));
    }

    // An index without entries is "[]".
    PathResolver empty(store_, std::make_shared<PathIndex>(""), "github", "acme", "widgets");
    // A fresh memory-only index holds no ids, so the state document is the two bytes "[]", read
    // here one byte at a time.
    auto none = empty.Open("issues/open/.index.json");
    ASSERT_TRUE(none && none->Source);
    EXPECT_EQ(ReadAll(*none->Source, 1), "[]");
}

TEST_F(PathResolverTest, OpenFilesKeepTheirSnapshotWhileNewOpensSeeEveryWrite) {
    Put(Issue(1, "open"));
    Put(Issue(2, "open"));
    // Sizes and layouts are remembered after this.
    ASSERT_TRUE(resolver_->ListChildren("issues/open"));
    ASSERT_TRUE(resolver_->Stat("issues/open/.index.json"));
    auto oldFile = resolver_->Open("issues/open/1.md");
    auto oldIndex = resolver_->Open("issues/open/.index.json");
    ASSERT_TRUE(oldFile && oldIndex);
    // Read fully before the write, to compare with a second read of the same source after it.
    const std::string oldIndexText = ReadAll(*oldIndex->Source, 1000);

    // Version 2 of issue 1 has a later update time, a longer body and a fetch time 60 seconds
    // later.
    auto v2 = Issue(1, "open", "2024-05-01T00:00:00Z");
    v2.Body = "rewritten by a poll, and longer than before";
    v2.FetchedAt = v2.FetchedAt.Add(std::chrono::seconds(60));
    Put(v2);

    // What was opened before the write is served unchanged, even when its
    // first byte is read only now.
    EXPECT_EQ(ReadAll(*oldFile->Source, 64), RenderIssueMarkdown(Issue(1, "open")));
    EXPECT_EQ(ReadAll(*oldIndex->Source, 1000), oldIndexText);

    // Every later lookup, listing and open sees the new version.
    const std::string md = RenderIssueMarkdown(v2);
    auto stat = resolver_->Stat("issues/open/1.md");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->Size, static_cast<int64_t>(md.size()));
    EXPECT_TRUE(stat->ModTime.Identical(v2.FetchedAt));
    auto list = resolver_->ListChildren("issues/open");
    ASSERT_TRUE(list && list->size() == 2u);
    EXPECT_EQ((*list)[0].Size, static_cast<int64_t>(md.size()));
    auto file = resolver_->Open("issues/open/1.md");
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadAll(*file->Source, 64), md);
    // With v2 updated on 1 May, issue 1 now precedes issue 2 (1 January) in the state document.
    const std::string index = GenerateIndexJSON({ConvertToIndexEntry(v2), ConvertToIndexEntry(Issue(2, "open"))});
    auto newIndex = resolver_->Open("issues/open/.index.json");
    ASSERT_TRUE(newIndex);
    EXPECT_EQ(newIndex->Size, static_cast<int64_t>(index.size()));
    EXPECT_EQ(ReadAll(*newIndex->Source, 1000), index);

    // A move to the other state directory changes both documents at once.
    auto closed = v2;
    closed.State = "closed";
    // Put moves id 1 to "issues/closed" in the index, so "issues/open/1.md" stops resolving at
    // once.
    Put(closed);
    auto open = resolver_->Open("issues/open/.index.json");
    ASSERT_TRUE(open);
    EXPECT_EQ(ReadAll(*open->Source, 1000), GenerateIndexJSON({ConvertToIndexEntry(Issue(2, "open"))}));
    auto gone = resolver_->Stat("issues/open/1.md");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(ErrNotFound));
    EXPECT_TRUE(resolver_->Stat("issues/closed/1.md"));
}

// Counts the documents the store is asked to keep and how many were produced.
class CountingReader : public core::ItemReader {
public:
    // Wraps a store, counting item reads and document productions, and can hide the store
    // generation.
    explicit CountingReader(std::shared_ptr<store::ShadowStore> store) : store_(std::move(store)) {}
    Result<core::ItemBytes> GetItem(std::string_view p, std::string_view o, std::string_view r, std::string_view s,
                                    std::string_view id) override {
        ++Reads;
        return store_->GetItem(p, o, r, s, id);
    }
    // When TellsGeneration is off it reports generation 0, standing in for a reader that cannot
    // tell whether anything changed.
    uint64_t Generation(std::string_view p, std::string_view o, std::string_view r) const override {
        return TellsGeneration ? store_->Generation(p, o, r) : 0;
    }
    Result<std::vector<std::string>> ListItems(std::string_view p, std::string_view o, std::string_view r,
                                               std::string_view s) override {
        return store_->ListItems(p, o, r, s);
    }
    std::shared_ptr<const std::string> HoldDerived(
        std::string_view p, std::string_view o, std::string_view r, std::string_view key, int64_t size,
        const std::function<std::shared_ptr<const std::string>()>& produce) override {
        // Counts only when the store actually calls produce, that is when it builds the document
        // itself.
        return store_->HoldDerived(p, o, r, key, size, [&] {
            ++Produced;
            return produce();
        });
    }
    int Produced = 0;
    int Reads = 0;
    bool TellsGeneration = true;

private:
    std::shared_ptr<store::ShadowStore> store_;
};

// An index document that has not changed is produced once and then served
// from the text the store keeps (counted in its cache, within its memory
// limit); a write drops it and the next open produces the new document.
TEST_F(PathResolverTest, UnchangedIndexDocumentIsProducedOnce) {
    auto reader = std::make_shared<CountingReader>(store_);
    // Put writes through store_ directly, so Reads and Produced count only what this resolver asks
    // for.
    PathResolver resolver(reader, index_, "github", "acme", "widgets");
    Put(Issue(1, "open"));
    Put(Issue(2, "open", "2024-02-01T00:00:00Z"));
    ASSERT_TRUE(resolver.ListChildren("issues/open"));
    const int64_t items = store_->TotalCacheSize();
    // Issue 2, updated in February, comes before issue 1.
    const std::string want = GenerateIndexJSON(
        {ConvertToIndexEntry(Issue(2, "open", "2024-02-01T00:00:00Z")), ConvertToIndexEntry(Issue(1, "open"))});
    for (int pass = 0; pass < 3; ++pass) {
        auto f = resolver.Open("issues/open/.index.json");
        ASSERT_TRUE(f);
        EXPECT_EQ(ReadAll(*f->Source, 7), want);
    }
    // Three opens of the unchanged document produced it once.
    EXPECT_EQ(reader->Produced, 1);
    // The kept text adds its own length plus 64 bytes to the store's cache total.
    EXPECT_EQ(store_->TotalCacheSize(), items + static_cast<int64_t>(want.size()) + 64);

    auto v2 = Issue(1, "open", "2024-03-01T00:00:00Z");
    Put(v2);
    // Sums the items' memory sizes alone, to show that the document's bytes are gone from the
    // total.
    int64_t itemsNow = 0;
    for (const char* id : {"1", "2"})
        itemsNow += store::ItemMemSize(*store_->GetItem("github", "acme", "widgets", "issues", id));
    EXPECT_EQ(store_->TotalCacheSize(), itemsNow) << "the write dropped the kept document";
    const std::string now =
        GenerateIndexJSON({ConvertToIndexEntry(v2), ConvertToIndexEntry(Issue(2, "open", "2024-02-01T00:00:00Z"))});
    auto f = resolver.Open("issues/open/.index.json");
    ASSERT_TRUE(f);
    EXPECT_EQ(ReadAll(*f->Source, 1000), now);
    EXPECT_EQ(reader->Produced, 2);

    // No room under the memory limit: served as before, nothing kept.
    Put(Issue(3, "open"));
    // Leaves 10 bytes of room, less than any index document, so nothing can be kept.
    store_->SetMemoryLimit(store_->TotalCacheSize() + 10);
    const int64_t before = store_->TotalCacheSize();
    for (int pass = 0; pass < 2; ++pass) {
        auto g = resolver.Open("issues/.index.json");
        ASSERT_TRUE(g);
        auto whole = resolver.Resolve("issues/.index.json");
        ASSERT_TRUE(whole);
        EXPECT_EQ(ReadAll(*g->Source, 1000), whole->Content);
    }
    // Produced stays 2 and the cache total does not move: the store never called produce, yet Open
    // and Resolve still return the full document.
    EXPECT_EQ(reader->Produced, 2);
    EXPECT_EQ(store_->TotalCacheSize(), before);
}

// A state directory listed again while neither the store nor the index
// changed reads no item; a write, an index move or a reader that cannot
// tell whether anything changed makes it read them again.
TEST_F(PathResolverTest, AnUnchangedListingReadsNoItem) {
    auto reader = std::make_shared<CountingReader>(store_);
    PathResolver resolver(reader, index_, "github", "acme", "widgets");
    Put(Issue(1, "open"));
    Put(Issue(2, "open"));
    // Returns "<name> <size>" for each entry so both names and sizes are compared.
    auto names = [&](std::string_view dir) {
        std::vector<std::string> out;
        auto list = resolver.ListChildren(dir);
        EXPECT_TRUE(list) << list.error().message();
        if (!list) return out;
        for (const auto& e : *list) out.push_back(e.Name + " " + std::to_string(e.Size));
        return out;
    };
    // Stat's figures are the reference sizes for each listed file.
    auto size = [&](const char* path) { return std::to_string(resolver.Stat(path)->Size); };
    const auto first = names("issues/open");
    ASSERT_EQ(first, (std::vector<std::string>{"1.md " + size("issues/open/1.md"), "2.md " + size("issues/open/2.md")}));
    EXPECT_EQ(names("issues/open"), first);  // kept now that the project is in memory
    int reads = reader->Reads;
    // The third listing must not reach GetItem at all.
    EXPECT_EQ(names("issues/open"), first);
    EXPECT_EQ(reader->Reads, reads) << "the listing was made again";

    auto longer = Issue(1, "open");
    longer.Title += " with a longer title";
    // A write changes 1.md's size, and the next listing reflects it instead of the kept one.
    Put(longer);
    EXPECT_EQ(names("issues/open"),
              (std::vector<std::string>{"1.md " + size("issues/open/1.md"), "2.md " + size("issues/open/2.md")}));
    EXPECT_NE(names("issues/open"), first);

    // Only the index changes here, not the store, and the listing must still drop 2.
    index_->Update("2", "issues/closed");  // the index alone moves it
    EXPECT_EQ(names("issues/open"), (std::vector<std::string>{"1.md " + size("issues/open/1.md")}));
    EXPECT_EQ(names("issues/closed").size(), 1u);

    // With generation 0 every listing reads again: one item is left in "issues/open", so two
    // listings add exactly 2 reads.
    reader->TellsGeneration = false;
    reads = reader->Reads;
    names("issues/open");
    names("issues/open");
    EXPECT_EQ(reader->Reads, reads + 2);
}

TEST_F(PathResolverTest, ConcurrentReadersWhileAPollWrites) {
    // Issues 1 to 30 start open unless divisible by 3.
    for (int n = 1; n <= 30; ++n) Put(Issue(n, n % 3 ? "open" : "closed"));
    store_->SetMemoryLimit(1);  // every read of another project would evict
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        // Each reader lists open files, opens and reads each one, and parses the service index
        // document, until stopped.
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto list = resolver_->ListChildren("issues/open");
                EXPECT_TRUE(list);
                if (!list) return;
                for (const auto& e : *list) {
                    auto node = resolver_->Open("issues/open/" + e.Name);
                    // The issue may have moved to closed meanwhile.
                    if (!node) {
                        EXPECT_TRUE(node.error().Is(ErrNotFound));
                        continue;
                    }
                    // An open file reads as one whole version of its issue.
                    EXPECT_EQ(static_cast<int64_t>(ReadAll(*node->Source, 512).size()), node->Size);
                }
                auto index = resolver_->Open("issues/.index.json");
                EXPECT_TRUE(index);
                if (index) {
                    EXPECT_TRUE(util::ParseJSON(ReadAll(*index->Source, 4096)));
                }
            }
        });
    }
    // The main thread plays the poll: 20 rounds over all 30 issues.
    for (int round = 0; round < 20; ++round) {
        for (int n = 1; n <= 30; ++n) {
            // Every round sets each issue's state by parity and lengthens its body by one byte per
            // round, so sizes and directories change under the readers.
            auto f = Issue(n, (n + round) % 2 ? "open" : "closed");
            f.Body += std::string(static_cast<size_t>(round), 'r');
            Put(f);
        }
        EXPECT_TRUE(index_->EnsurePersisted());
    }
    stop = true;
    for (auto& t : readers) t.join();
    // After the writes, every listing equals a fresh render.
    auto list = resolver_->ListChildren("issues/open");
    ASSERT_TRUE(list);
    for (const auto& e : *list) {
        auto node = resolver_->Resolve("issues/open/" + e.Name);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->Size, e.Size) << e.Name;
    }
}

}  // namespace
}  // namespace ruvo::github
