/*
 * Turns GitHub REST issue and comment objects into Issue and Comment records, and encodes and
 * decodes the JSON item file of an issue. Both directions walk one member list, issueFileMembers.
 * members::Writer writes it through util::JsonWriter. ListReader reads it through Reader, a pull
 * parser over the raw bytes that builds no DOM. ListReader keeps offering the current key to the
 * list until every member of the object has been consumed. GitHubIssueItem serves an issue and its
 * comments as an item, building its content with the same encoder.
 */
#include "github/issue.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "github/item_members.hpp"
#include "util/json.hpp"
#include "util/scan.hpp"
#include "util/utf8.hpp"

namespace ruvo::github {

// ---------------------------------------------------------------------------
// REST answers

namespace {

// Yields empty text when `obj` is not an object, the key is absent or its value is not a string,
// so a REST null such as an empty body becomes "".
std::string TextAt(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

const nlohmann::json* ObjectAt(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_object()) return nullptr;
    return &*it;
}

// Only JSON integers count; 3.0, "3" or null give 0.
int64_t IntAt(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    return 0;
}

// A missing or unparseable time becomes the zero Time, which the writer then still writes for
// Zero::Written members.
util::Time TimeAt(const nlohmann::json& obj, std::string_view key) {
    auto t = util::ParseRFC3339(TextAt(obj, key));
    return t ? *t : util::Time{};
}

// Keeps one entry per array element, so an element that is not an object or lacks `field` stays in
// place as an empty string.
std::vector<std::string> NamesAt(const nlohmann::json& obj, std::string_view key, std::string_view field) {
    std::vector<std::string> out;
    if (!obj.is_object()) return out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& el : *it) out.push_back(TextAt(el, field));
    return out;
}

std::string LoginAt(const nlohmann::json& obj, std::string_view key) {
    const nlohmann::json* user = ObjectAt(obj, key);
    return user ? TextAt(*user, "login") : std::string{};
}

}  // namespace

Issue ConvertIssue(const nlohmann::json& answer) {
    Issue issue;
    issue.Number = IntAt(answer, "number");
    issue.Title = TextAt(answer, "title");
    issue.Body = TextAt(answer, "body");
    issue.State = TextAt(answer, "state");
    issue.Author = LoginAt(answer, "user");
    issue.Labels = NamesAt(answer, "labels", "name");
    issue.Assignees = NamesAt(answer, "assignees", "login");
    // A null or absent milestone leaves Milestone empty; only an object's "title" is taken.
    if (const auto* m = ObjectAt(answer, "milestone")) issue.Milestone = TextAt(*m, "title");
    // The item keeps the browser link "html_url", not the API "url".
    issue.URL = TextAt(answer, "html_url");
    issue.CreatedAt = TimeAt(answer, "created_at");
    issue.UpdatedAt = TimeAt(answer, "updated_at");
    return issue;
}

Comment ConvertComment(const nlohmann::json& answer) {
    Comment c;
    c.ID = IntAt(answer, "id");
    c.Author = LoginAt(answer, "user");
    c.Body = TextAt(answer, "body");
    c.CreatedAt = TimeAt(answer, "created_at");
    c.UpdatedAt = TimeAt(answer, "updated_at");
    return c;
}

// FetchedAt is the moment of the call, so two calls with the same input differ in that member.
GitHubIssueItemFile NewGitHubIssueItemFile(const Issue& issue, const std::vector<Comment>& comments, std::string etag) {
    GitHubIssueItemFile f;
    f.FetchedAt = util::Time::NowLocal();
    f.ETag = std::move(etag);
    // Assigns the Issue base subobject, copying every issue field at once while FetchedAt and ETag
    // stay as set above.
    static_cast<Issue&>(f) = issue;
    f.Comments = comments;
    return f;
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

using members::Zero;

// The members of an issue's item file, in the order they are written. The
// encoder and the decoder both walk this list.
template <class IO, class File>
void issueFileMembers(IO& io, File& f) {
    // Members marked Zero::Written appear even when empty or zero; the rest are left out when
    // zero, so a decoded file that lacks them keeps the defaults.
    io.Time("fetched_at", f.FetchedAt, Zero::Written);
    io.Text("etag", f.ETag);
    io.Int("number", f.Number, Zero::Written);
    io.Text("title", f.Title, Zero::Written);
    io.Text("state", f.State, Zero::Written);
    io.Text("author", f.Author);
    io.TextList("labels", f.Labels);
    io.TextList("assignees", f.Assignees);
    io.Text("milestone", f.Milestone);
    io.Text("url", f.URL);
    io.Time("created_at", f.CreatedAt, Zero::Written);
    io.Time("updated_at", f.UpdatedAt, Zero::Written);
    io.Text("body", f.Body);
    // The lambda passes the writer or the ListReader on to the shared comment list, so a comment
    // is written and read through the same member order.
    io.Objects("comments", f.Comments, [](auto& inner, auto& c) { members::IssueComment(inner, c); });
}

}  // namespace

// An issue without labels, assignees or comments yields no such members at all, since the writer
// leaves out empty lists.
std::string EncodeItemFile(const GitHubIssueItemFile& f, int indent) {
    util::JsonWriter w(indent);
    w.BeginObject();
    members::Writer writer(w);
    issueFileMembers(writer, f);
    w.EndObject();
    return w.Take();
}

// ---------------------------------------------------------------------------
// Decoding: a small pull parser over the bytes. Item files are decoded on
// every listing of a state directory, so this avoids building a DOM.

namespace {

// Walks `p_` from `begin_` to `end_`, consuming one token per call; after a failure the methods
// just return false and callers check Failed().
class Reader {
public:
    explicit Reader(std::string_view data) : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()) {}

    bool Failed() const { return !err_.empty(); }
    const std::string& Err() const { return err_; }

    // Only the first failure is kept, with the offset the reader had when it failed, so later
    // follow-on errors do not hide the cause.
    void Fail(std::string msg) {
        if (err_.empty()) err_ = std::move(msg) + " at offset " + std::to_string(Offset());
    }

    void SkipWs() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // The next non-blank character, or '\0' at the end.
    char Peek() {
        SkipWs();
        return p_ < end_ ? *p_ : '\0';
    }

    bool Consume(char c) {
        if (Peek() == c) {
            ++p_;
            return true;
        }
        return false;
    }

    bool Expect(char c) {
        if (Consume(c)) return true;
        Fail(std::string("expected '") + c + "'");
        return false;
    }

    bool AtEnd() {
        SkipWs();
        return p_ == end_;
    }

    // Matches only a prefix; the byte after the word is left for the caller's next step to accept
    // or reject.
    bool Literal(std::string_view word) {
        SkipWs();
        if (static_cast<size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
            p_ += word.size();
            return true;
        }
        Fail("invalid literal");
        return false;
    }

    // Consumes "null" when it comes next.
    bool Null() {
        // False without failing when the next value does not start with 'n'; false with a failure
        // when it starts with 'n' but is not "null", so callers must check Failed() after a false.
        if (Peek() == 'n') return Literal("null");
        return false;
    }

    // Decodes into `out`, which is cleared first, leaving the reader just past the closing quote.
    bool String(std::string& out) {
        out.clear();
        if (Peek() != '"') {
            Fail("expected string");
            return false;
        }
        ++p_;
        bool sized = false;
        while (true) {
            // Copy a run of plain ASCII in one go.
            const char* run = p_;
            // Each byte the run stops at is then handled as the closing quote, a control byte, a
            // non-ASCII byte, or else as the backslash of an escape.
            p_ += util::ScanJSONPlain<false>(p_, static_cast<size_t>(end_ - p_));
            // The reserve is done at most once per string, and only when the string goes on past
            // its first run.
            if (!sized && p_ < end_ && *p_ != '"') {
                // The string goes on past this run; the next quote bounds
                // its length, so size the output once.
                sized = true;
                if (const void* q = std::memchr(p_, '"', static_cast<size_t>(end_ - p_))) {
                    out.reserve(out.size() + static_cast<size_t>(static_cast<const char*>(q) - run));
                }
            }
            out.append(run, p_);
            if (p_ >= end_) {
                Fail("unterminated string");
                return false;
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) {
                Fail("control character in string");
                return false;
            }
            // Valid UTF-8 sequences are copied unchanged; each byte that does not start one
            // becomes U+FFFD (EF BF BD) and the scan moves on by one byte.
            if (c >= 0x80) {
                uint32_t cp = 0;
                const std::string_view rest(p_, static_cast<size_t>(end_ - p_));
                const size_t n = util::DecodeRune(rest, 0, cp);
                if (n == 0) {
                    out += "\xEF\xBF\xBD";
                    ++p_;
                } else {
                    out.append(p_, n);
                    p_ += n;
                }
                continue;
            }
            // Backslash escape.
            ++p_;
            if (p_ >= end_) {
                Fail("unterminated string");
                return false;
            }
            switch (*p_++) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        // A high surrogate needs its low half.
                        uint32_t low = 0;
                        // Six bytes are needed for the backslash, 'u' and four hex digits of the
                        // low half.
                        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            const char* save = p_;
                            p_ += 2;
                            if (!Hex4(low)) return false;
                            if (low >= 0xDC00 && low < 0xE000) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            } else {
                                p_ = save;
                                cp = 0xFFFD;
                            }
                        } else {
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        cp = 0xFFFD;
                    }
                    util::AppendRune(out, cp);
                    break;
                }
                default: Fail("invalid escape in string"); return false;
            }
        }
    }

    bool Int(int64_t& out) {
        SkipWs();
        const char* start = p_;
        bool neg = false;
        if (p_ < end_ && *p_ == '-') {
            neg = true;
            ++p_;
        }
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') {
            Fail("expected integer");
            return false;
        }
        // Rejects leading zeros as in "01"; a lone "0" or "-0" is accepted and yields 0.
        if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') {
            Fail("invalid number");
            return false;
        }
        uint64_t v = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            const uint64_t d = static_cast<uint64_t>(*p_ - '0');
            // Ensures v * 10 + d still fits in 64 bits before computing it.
            if (v > (UINT64_MAX - d) / 10) {
                Fail("integer out of range");
                return false;
            }
            v = v * 10 + d;
            ++p_;
        }
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
            // Rewinds so the reported offset is where the number starts, as in "1.5" or "2e3".
            p_ = start;
            Fail("number is not an integer");
            return false;
        }
        // The negative limit is 2^63, so -9223372036854775808 parses; 0 - v in unsigned arithmetic
        // then casts to that value.
        const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        if (v > limit) {
            Fail("integer out of range");
            return false;
        }
        out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
        return true;
    }

    // Skips any JSON value (for unknown members).
    bool SkipValue(int depth = 0) {
        // The depth limit bounds recursion on deeply nested unknown members.
        if (depth > 256) {
            Fail("nesting too deep");
            return false;
        }
        const char c = Peek();
        switch (c) {
            // Keys and strings being skipped are decoded into scratch_, which is reused rather
            // than allocated each time.
            case '"': return String(scratch_);
            case '{': {
                ++p_;
                if (Consume('}')) return true;
                do {
                    if (!String(scratch_) || !Expect(':') || !SkipValue(depth + 1)) return false;
                } while (Consume(','));
                return Expect('}');
            }
            case '[': {
                ++p_;
                if (Consume(']')) return true;
                do {
                    if (!SkipValue(depth + 1)) return false;
                } while (Consume(','));
                return Expect(']');
            }
            case 't': return Literal("true");
            case 'f': return Literal("false");
            case 'n': return Literal("null");
            // Any other first byte is tried as a number, which fails with "invalid number" when it
            // is not a digit or '-'.
            default: return Number();
        }
    }

    // Calls `fn` once per element with the reader at the element; "[]" makes no call, and "[1,]"
    // calls it at ']' where the element fails.
    template <typename Fn>
    bool Array(Fn&& fn) {
        if (!Expect('[')) return false;
        if (Consume(']')) return true;
        do {
            if (!fn()) return false;
        } while (Consume(','));
        return Expect(']');
    }

private:
    // The byte position of the reader in the document.
    size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

    bool Hex4(uint32_t& cp) {
        if (end_ - p_ < 4) {
            Fail("invalid unicode escape");
            return false;
        }
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = *p_++;
            cp <<= 4;
            if (h >= '0' && h <= '9')
                cp |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                cp |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                cp |= static_cast<uint32_t>(h - 'A' + 10);
            else {
                Fail("invalid unicode escape");
                return false;
            }
        }
        return true;
    }

    bool Digits() {
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') {
            Fail("invalid number");
            return false;
        }
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return true;
    }

    // Follows the JSON number grammar without converting; after a leading '0' no more digits are
    // taken, so "01" stops after "0".
    bool Number() {
        SkipWs();
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (!Digits()) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!Digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!Digits()) return false;
        }
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::string err_;
    std::string scratch_;
};

bool ReadText(Reader& r, std::string& out) {
    if (r.Null()) {
        return true;  // null leaves the field as it was
    }
    // Null() may have failed on a malformed literal such as "nul".
    if (r.Failed()) return false;
    return r.String(out);
}

// `key` only names the member in the error message.
bool ReadTime(Reader& r, util::Time& out, std::string_view key) {
    if (r.Null()) return true;
    if (r.Failed()) return false;
    std::string text;
    if (!r.String(text)) return false;
    auto t = util::ParseRFC3339(text);
    if (!t) {
        r.Fail("invalid time in " + std::string(key));
        return false;
    }
    out = *t;
    return true;
}

bool ReadInt(Reader& r, int64_t& out) {
    if (r.Null()) return true;
    if (r.Failed()) return false;
    return r.Int(out);
}

bool ReadTextList(Reader& r, std::vector<std::string>& out) {
    // Unlike text, a null list ends up empty rather than unchanged, since the list is cleared
    // first; a null element becomes an empty string.
    out.clear();
    if (r.Null()) return true;
    if (r.Failed()) return false;
    return r.Array([&] {
        out.emplace_back();
        return ReadText(r, out.back());
    });
}

// Reads the members of one object by walking its member list (the list the
// encoder walks). The encoder writes the members in list order, so one walk
// of the list reads the whole object with one comparison per member; a key
// out of that order (a hand-edited file, a repeated key) is read by a later
// walk, and a key the list does not name is skipped. As with any JSON
// object, the last of repeated keys wins.
class ListReader {
public:
    explicit ListReader(Reader& r) : r_(r) {}

    // Reads the object (or null) at the reader with `walk(*this)`.
    template <class Walk>
    bool ReadObject(Walk&& walk) {
        // Trace for a file that starts with "etag" and then "fetched_at": in the first pass
        // Time("fetched_at") does not match, Text("etag") takes its key and moves on to
        // "fetched_at", which nothing later in the list takes, and the second pass reads it. Each
        // pass consumes at least one member, so the loop ends.
        if (r_.Null()) return true;
        if (r_.Failed() || !r_.Expect('{')) return false;
        if (r_.Consume('}')) return true;
        if (!nextKey()) return false;
        while (pending_) {
            const size_t reads = reads_;
            walk(*this);
            if (failed_) return false;
            // No call took the key in this pass, so it is unknown: its value is skipped and the
            // next key read.
            if (reads_ == reads && !(r_.SkipValue() && next())) return false;
        }
        return true;
    }

    void Text(std::string_view key, std::string& v, Zero = Zero::Omitted) {
        if (takes(key)) read(ReadText(r_, v));
    }
    void Int(std::string_view key, int64_t& v, Zero = Zero::Omitted) {
        if (takes(key)) read(ReadInt(r_, v));
    }
    void Time(std::string_view key, util::Time& v, Zero = Zero::Omitted) {
        if (takes(key)) read(ReadTime(r_, v, key));
    }
    void TextList(std::string_view key, std::vector<std::string>& list) {
        if (takes(key)) read(ReadTextList(r_, list));
    }
    template <class T, class Walk>
    void Objects(std::string_view key, std::vector<T>& list, Walk&& walk) {
        // The list is replaced, not merged; a null array leaves it empty and a null element leaves
        // a default T.
        if (!takes(key)) return;
        list.clear();
        bool ok = true;
        if (!r_.Null()) {
            ok = !r_.Failed() && r_.Array([&] {
                T& e = list.emplace_back();
                // The inner reader shares the byte reader but keeps its own key state for the
                // nested object.
                ListReader inner(r_);
                return inner.ReadObject([&](ListReader& io) { walk(io, e); });
            });
        }
        read(ok);
    }

private:
    bool takes(std::string_view key) const { return pending_ && key_ == key; }

    // After the member's value has been read (`ok`): on to the next key.
    void read(bool ok) {
        // Counts even a failed read so ReadObject does not take the key as unknown; on failure
        // pending_ is cleared so the rest of the walk takes nothing.
        ++reads_;
        if (!ok || !next()) {
            failed_ = true;
            pending_ = false;
        }
    }

    // After a value: the next key, or the end of the object.
    bool next() {
        // After a value only ',' followed by a key, or '}', is accepted.
        if (r_.Consume(',')) return nextKey();
        pending_ = false;
        return r_.Expect('}');
    }

    bool nextKey() {
        pending_ = r_.String(key_) && r_.Expect(':');
        return pending_;
    }

    Reader& r_;
    std::string key_;       // the key whose value comes next
    bool pending_ = false;  // key_ is still to be read
    bool failed_ = false;
    size_t reads_ = 0;  // members read so far
};

}  // namespace

Result<GitHubIssueItemFile> DecodeItemFile(std::string_view data) {
    GitHubIssueItemFile f;
    Reader r(data);
    // Checked here because ReadObject accepts null, which as a whole document would otherwise
    // decode to an empty file.
    if (r.Peek() != '{') return Fail("item file is not a JSON object");
    ListReader reader(r);
    const bool ok = reader.ReadObject([&](ListReader& io) { issueFileMembers(io, f); });
    // The reader's own message, with its offset, is preferred over the generic one.
    if (!ok || r.Failed()) return Fail(r.Failed() ? r.Err() : std::string("invalid item file"));
    // Anything but whitespace after the closing brace is rejected.
    if (!r.AtEnd()) return Fail("invalid character after top-level value");
    return f;
}

// ---------------------------------------------------------------------------
// Item

std::string GitHubIssueItem::ID() const { return hasIssue_ ? std::to_string(issue_.Number) : std::string{}; }

std::string GitHubIssueItem::Title() const { return hasIssue_ ? issue_.Title : std::string{}; }

// Encodes a fresh item file, so fetched_at is the time of this call and the etag is empty.
std::string GitHubIssueItem::Content() const {
    if (!hasIssue_) return {};
    return EncodeItemFile(NewGitHubIssueItemFile(issue_, comments_, ""), 0);
}

}  // namespace ruvo::github
