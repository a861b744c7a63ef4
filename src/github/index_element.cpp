/*
 * Checks that an item's JSON is exactly in the form its writer produces, then appends a trimmed
 * copy to `out` as one element of an array indented by two spaces. Canonical accepts only that
 * form: members in a fixed order, only the writer's escapes, canonical integers and times. So
 * literals can be copied byte for byte without decoding. Element keeps the members in Member
 * order, drops fetched_at and etag, omits empty optional strings and supplies missing label lists.
 * Comment does the same for each comment. On any mismatch AppendIndexElementFromJSON removes its
 * partial output and returns false.
 */
#include "github/index_element.hpp"

#include <cstdint>

#include "util/scan.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace ruvo::github {

namespace {

// A cursor over the item's JSON that accepts only the canonical form.
class Canonical {
public:
    // The views that String, Time and Int hand back point into `text`, so they are valid only
    // while the item is; callers append them at once.
    explicit Canonical(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Trailing blanks after the object are allowed.
    bool AtEnd() {
        Blank();
        return p_ == end_;
    }

    // Consumes `c` after any blanks.
    bool Eat(char c) {
        Blank();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    // A string literal exactly as the JSON writer writes its value: plain
    // bytes, valid UTF-8 other than U+2028 and U+2029, and only the escapes
    // the writer uses. `literal` spans the quotes.
    bool String(std::string_view& literal) {
        Blank();
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = p_++;
        for (;;) {
            // p_ stops at the first byte ScanJSONPlain does not pass; the checks below decide what
            // that byte may be.
            p_ += util::ScanJSONPlain<true>(p_, static_cast<size_t>(end_ - p_));
            // An unterminated string fails.
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                literal = std::string_view(start, static_cast<size_t>(p_ - start));
                return true;
            }
            if (c >= 0x80) {
                uint32_t cp = 0;
                const size_t n = util::DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, cp);
                // DecodeRune returns 0 for invalid UTF-8. U+2028 and U+2029 must appear escaped,
                // so a raw one fails.
                if (n == 0 || cp == 0x2028 || cp == 0x2029) return false;
                p_ += n;
                continue;
            }
            // A backslash needs at least one byte after it; any other byte that stopped the scan
            // is rejected.
            if (c != '\\' || end_ - p_ < 2) return false;  // a control byte, '<', '>' or '&' left raw
            switch (p_[1]) {
                case '"':
                case '\\':
                case 'n':
                case 'r':
                case 't': p_ += 2; continue;
                case 'u': break;
                // Escapes the writer never produces, such as \/, \b or \f, fail even though JSON
                // allows them.
                default: return false;
            }
            if (end_ - p_ < 6) return false;
            uint32_t cp = 0;
            for (int i = 2; i < 6; ++i) {
                const char h = p_[i];
                if (h >= '0' && h <= '9') {
                    cp = cp << 4 | static_cast<uint32_t>(h - '0');
                } else if (h >= 'a' && h <= 'f') {
                    cp = cp << 4 | static_cast<uint32_t>(h - 'a' + 10);
                } else {
                    return false;
                }
            }
            const bool control = cp < 0x20 && cp != '\n' && cp != '\r' && cp != '\t';
            if (!control && cp != '<' && cp != '>' && cp != '&' && cp != 0x2028 && cp != 0x2029) return false;
            p_ += 6;
        }
    }

    // A time as the writer formats it (RFC 3339, fraction only when non-zero).
    bool Time(std::string_view& literal) {
        if (!String(literal)) return false;
        const std::string_view text = literal.substr(1, literal.size() - 2);
        // An escaped time could never equal its own formatting, so any backslash rejects it
        // outright.
        if (text.find('\\') != std::string_view::npos) return false;
        auto t = util::ParseRFC3339(text);
        // Parsing and re-formatting must give back the same text, so a zero fraction such as
        // ".000" fails because the formatter omits it.
        return t && util::FormatRFC3339Nano(*t) == text;
    }

    // An integer as the writer writes a 64-bit one.
    bool Int(std::string_view& digits) {
        Blank();
        const char* start = p_;
        const bool negative = p_ != end_ && *p_ == '-';
        if (negative) ++p_;
        const char* first = p_;
        uint64_t v = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            // A 20th digit fails before it can overflow v; 19 digits always fit in uint64_t.
            if (p_ - first >= 19) return false;  // past the range of int64 anyway
            v = v * 10 + static_cast<uint64_t>(*p_ - '0');
            ++p_;
        }
        const size_t n = static_cast<size_t>(p_ - first);
        // This rejects no digits, a leading zero such as "07", and "-0".
        if (n == 0 || (n > 1 && *first == '0') || (negative && v == 0)) return false;
        // The magnitude may be 2^63 only when negative; "9223372036854775808" passes only with a
        // leading '-'.
        if (v > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
        // A fraction or exponent after the digits makes it a non-integer, so it fails.
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        digits = std::string_view(start, static_cast<size_t>(p_ - start));
        return true;
    }

    // The member name at the cursor and its colon; the index of `name` in
    // `names`, or -1.
    template <size_t N>
    int Key(const std::string_view (&names)[N]) {
        std::string_view literal;
        if (!String(literal) || !Eat(':')) return -1;
        // Names are compared raw, without unescaping, so an escaped spelling of a known name gives
        // -1.
        const std::string_view name = literal.substr(1, literal.size() - 2);
        for (size_t i = 0; i < N; ++i) {
            if (names[i] == name) return static_cast<int>(i);
        }
        return -1;
    }

private:
    void Blank() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    const char* p_;
    const char* end_;
};

// Members of an item file, in the order it is written.
enum Member {
    kFetchedAt,
    kETag,
    kNumber,
    kTitle,
    kState,
    kAuthor,
    kLabels,
    kAssignees,
    kMilestone,
    kURL,
    kCreatedAt,
    kUpdatedAt,
    kBody,
    kComments,
    kMembers
};
// Indexed by Member; the two lists must stay in the same order.
constexpr std::string_view kMemberNames[kMembers] = {"fetched_at", "etag",       "number",    "title",     "state",
                                                     "author",     "labels",     "assignees", "milestone", "url",
                                                     "created_at", "updated_at", "body",      "comments"};

enum CommentMember { kID, kCommentAuthor, kCommentBody, kCommentCreatedAt, kCommentUpdatedAt, kCommentMembers };
constexpr std::string_view kCommentNames[kCommentMembers] = {"id", "author", "body", "created_at", "updated_at"};

// The raw literal of an empty string; canonical form allows no other spelling.
constexpr std::string_view kEmpty = "\"\"";

// Element layout: the object at depth 1 of an array indented by two spaces.
constexpr std::string_view kMember = "\n    \"";  // a member of the element
constexpr std::string_view kItem = "\n      ";    // an array element or comment object inside it
constexpr std::string_view kCommentMember = "\n        \"";

// Puts a comma before every member except the first one written, then copies the literal
// unchanged.
void Put(std::string& out, bool& first, std::string_view prefix, std::string_view name, std::string_view value) {
    if (!first) out.push_back(',');
    first = false;
    out.append(prefix).append(name).append("\": ").append(value);
}

// A list of strings ("labels", "assignees").
bool List(Canonical& in, std::string& out, std::string_view name) {
    // The leading comma assumes a member has already been written. fill makes number, title and
    // state precede labels and assignees, so that always holds. The caller has already eaten '['.
    out.append(",").append(kMember).append(name).append("\": [");
    // An empty list stays on one line as "[]"; otherwise each string goes on its own line and the
    // closing bracket sits at member indent.
    if (in.Eat(']')) {
        out.push_back(']');
        return true;
    }
    bool first = true;
    do {
        std::string_view s;
        if (!in.String(s)) return false;
        if (!first) out.push_back(',');
        first = false;
        out.append(kItem).append(s);
    } while (in.Eat(','));
    if (!in.Eat(']')) return false;
    out.append("\n    ]");
    return true;
}

bool Comment(Canonical& in, std::string& out) {
    if (!in.Eat('{')) return false;
    out.append(kItem).push_back('{');
    int last = -1;
    bool first = true;
    bool created = false;
    if (!in.Eat('}')) {
        do {
            const int m = in.Key(kCommentNames);
            // Key's -1 and any index not above `last` both fail, because `last` starts at -1.
            if (m <= last) return false;  // unknown, repeated or out of order
            last = m;
            std::string_view v;
            switch (m) {
                case kID:
                    // id and updated_at are checked but not copied.
                    if (!in.Int(v)) return false;
                    break;
                case kCommentAuthor:
                case kCommentBody:
                    if (!in.String(v)) return false;
                    if (v != kEmpty) Put(out, first, kCommentMember, kCommentNames[m], v);
                    break;
                case kCommentCreatedAt:
                    if (!in.Time(v)) return false;
                    Put(out, first, kCommentMember, kCommentNames[m], v);
                    created = true;
                    break;
                case kCommentUpdatedAt:
                    if (!in.Time(v)) return false;
                    break;
            }
        } while (in.Eat(','));
        if (!in.Eat('}')) return false;
    }
    // A comment without created_at, "{}" included, fails the whole item.
    if (!created) return false;
    out.append("\n      }");
    return true;
}

bool Element(Canonical& in, std::string& out) {
    if (!in.Eat('{')) return false;
    out.append("\n  {");
    int last = -1;
    bool first = true;
    // Members every element has, whether or not the item file names them.
    auto fill = [&](int upTo) {
        // This handles members skipped between `last` and `upTo`. A skipped required member fails,
        // and skipped labels or assignees are written as "[]". For example, going from "author" to
        // "url" writes empty labels and assignees and nothing for milestone.
        for (int m = last + 1; m < upTo; ++m) {
            if (m == kNumber || m == kTitle || m == kState || m == kCreatedAt || m == kUpdatedAt) return false;
            if (m == kLabels || m == kAssignees)
                out.append(",").append(kMember).append(kMemberNames[m]).append("\": []");
        }
        return true;
    };
    // An empty item object is rejected.
    if (in.Eat('}')) return false;
    do {
        const int m = in.Key(kMemberNames);
        // fill runs before this member is written, so supplied defaults stay in member order.
        if (m <= last || !fill(m)) return false;
        last = m;
        std::string_view v;
        switch (m) {
            case kFetchedAt:
                // fetched_at and etag are validated but left out of the element.
                if (!in.Time(v)) return false;
                break;
            case kETag:
                if (!in.String(v)) return false;
                break;
            case kNumber:
                if (!in.Int(v)) return false;
                Put(out, first, kMember, kMemberNames[m], v);
                break;
            case kTitle:
            case kState:
                if (!in.String(v)) return false;
                Put(out, first, kMember, kMemberNames[m], v);
                break;
            case kAuthor:
            case kMilestone:
            case kURL:
            case kBody:
                if (!in.String(v)) return false;
                if (v != kEmpty) Put(out, first, kMember, kMemberNames[m], v);
                break;
            case kLabels:
            case kAssignees:
                if (!in.Eat('[') || !List(in, out, kMemberNames[m])) return false;
                break;
            case kCreatedAt:
            case kUpdatedAt:
                if (!in.Time(v)) return false;
                Put(out, first, kMember, kMemberNames[m], v);
                break;
            case kComments: {
                if (!in.Eat('[')) return false;
                // An empty comments array writes no member at all.
                if (in.Eat(']')) break;  // no comments: no member
                out.append(",").append(kMember).append("comments\": [");
                bool firstComment = true;
                do {
                    if (!firstComment) out.push_back(',');
                    firstComment = false;
                    if (!Comment(in, out)) return false;
                } while (in.Eat(','));
                if (!in.Eat(']')) return false;
                out.append("\n    ]");
                break;
            }
            default: return false;
        }
    } while (in.Eat(','));
    // Nothing but blanks may follow the object. fill(kMembers) then demands any required members
    // after the last one seen and adds trailing empty lists.
    if (!in.Eat('}') || !in.AtEnd() || !fill(kMembers)) return false;
    out.append("\n  }");
    return true;
}

}  // namespace

bool AppendIndexElementFromJSON(std::string& out, std::string_view item) {
    const size_t size = out.size();
    Canonical in(item);
    if (Element(in, out)) return true;
    // `out` may already hold earlier elements; only this call's partial output is cut off.
    out.resize(size);
    return false;
}

}  // namespace ruvo::github
