// A JSON syntax check without building a document: item files are checked on
// every load of a project, so this must run at memory speed. Accepts exactly
// RFC 8259 text in UTF-8 (strings must be valid UTF-8 and \u escapes must pair
// surrogates), any value at the top level, surrounding blanks. Iterative, so
// deep nesting cannot exhaust the stack.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "store/shadow_store.hpp"
#include "util/scan.hpp"
#include "util/utf8.hpp"

namespace ruvo::store {

namespace {

// Walks s_ once with p_, never stepping back. Run moves between three states (value, key, after)
// with goto and keeps an explicit stack of open containers in place of recursion.
class Checker {
public:
    explicit Checker(std::string_view s) : s_(s), p_(0) {}

    // The stack holds one char per open container, '{' or '['. Its top decides whether a comma
    // leads to a key or a value and which closer is accepted. Text is accepted only when the stack
    // is empty and p_ has reached the end, so "1 2" fails at 'after'.
    bool Run() {
        std::vector<char> stack;
    value:
        SkipWs();
        // Empty or all-blank text has no value and is refused. The same check catches a value
        // missing after ':', ',' or '['.
        if (p_ >= s_.size()) return false;
        switch (s_[p_]) {
            case '{':
                ++p_;
                SkipWs();
                // An empty container is closed at once and never pushed. For "[1,]" the comma
                // sends control back to value, where ']' falls to Number and is refused.
                if (p_ < s_.size() && s_[p_] == '}') {
                    ++p_;
                    goto after;
                }
                stack.push_back('{');
                goto key;
            case '[':
                ++p_;
                SkipWs();
                if (p_ < s_.size() && s_[p_] == ']') {
                    ++p_;
                    goto after;
                }
                stack.push_back('[');
                goto value;
            case '"':
                if (!String()) return false;
                goto after;
            case 't':
                if (!Literal("true")) return false;
                goto after;
            case 'f':
                if (!Literal("false")) return false;
                goto after;
            case 'n':
                if (!Literal("null")) return false;
                goto after;
            // Anything that does not start a known token ends up here, and Number refuses it
            // unless it starts with '-' or a digit.
            default:
                if (!Number()) return false;
                goto after;
        }
    key:
        SkipWs();
        // Keys must be strings. The quote is checked here because String treats its first
        // character as the opening quote without looking at it.
        if (p_ >= s_.size() || s_[p_] != '"' || !String()) return false;
        SkipWs();
        if (p_ >= s_.size() || s_[p_] != ':') return false;
        ++p_;
        goto value;
    after:
        SkipWs();
        // At top level only trailing blanks may follow the value.
        if (stack.empty()) return p_ == s_.size();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == ',') {
            ++p_;
            if (stack.back() == '{') goto key;
            goto value;
        }
        // A closer must match the innermost open container, so "[}" and "{]" both fail.
        if ((stack.back() == '{' && s_[p_] == '}') || (stack.back() == '[' && s_[p_] == ']')) {
            ++p_;
            stack.pop_back();
            goto after;
        }
        return false;
    }

private:
    void SkipWs() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
    }

    // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past the end.
    bool Literal(std::string_view word) {
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool Digits() {
        const size_t start = p_;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        return p_ > start;
    }

    // Follows the RFC number grammar: an optional minus, then a lone 0 or a nonzero digit with
    // more digits, then an optional fraction and an optional exponent, each needing at least one
    // digit. "01" passes here as "0" and fails back in Run because '1' is neither ',' nor a
    // closer. "1." and "1e+" fail here, and a leading '+' never gets in.
    bool Number() {
        if (p_ < s_.size() && s_[p_] == '-') ++p_;
        if (p_ < s_.size() && s_[p_] == '0') {
            ++p_;
        } else if (p_ >= s_.size() || s_[p_] < '1' || s_[p_] > '9' || !Digits()) {
            return false;
        }
        if (p_ < s_.size() && s_[p_] == '.') {
            ++p_;
            if (!Digits()) return false;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            if (!Digits()) return false;
        }
        return true;
    }

    // Needs four hex digits at p_ and builds v from them, most significant first: "00e9" gives
    // 0xE9. On a bad digit p_ has already moved, but the caller refuses the whole text anyway.
    bool Hex4(uint32_t& v) {
        if (s_.size() - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[p_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<uint32_t>(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // The caller has already checked that s_[p_] is '"'. ScanJSONPlain's count is skipped in one
    // step, and each byte it stops at is handled below.
    bool String() {
        ++p_;  // opening quote
        while (true) {
            p_ += util::ScanJSONPlain<false>(s_.data() + p_, s_.size() - p_);
            if (p_ >= s_.size()) return false;
            const auto c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                ++p_;
                return true;
            }
            // Control bytes below 0x20 must appear escaped in a JSON string.
            if (c < 0x20) return false;
            // A byte at or above 0x80 starts a multi-byte sequence. DecodeRune returning 0 means
            // it is not valid UTF-8, and the text is refused.
            if (c >= 0x80) {
                uint32_t cp = 0;
                const size_t n = util::DecodeRune(s_, p_, cp);
                if (n == 0) return false;
                p_ += n;
                continue;
            }
            // Any other ASCII byte is taken one at a time.
            if (c != '\\') {
                ++p_;
                continue;
            }
            ++p_;
            if (p_ >= s_.size()) return false;
            switch (s_[p_++]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                case 'u': {
                    uint32_t v = 0;
                    if (!Hex4(v)) return false;
                    if (v >= 0xDC00 && v <= 0xDFFF) return false;
                    if (v >= 0xD800 && v <= 0xDBFF) {
                        uint32_t low = 0;
                        if (s_.size() - p_ < 6 || s_[p_] != '\\' || s_[p_ + 1] != 'u') return false;
                        p_ += 2;
                        if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    }
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view s_;
    size_t p_;
};

}  // namespace

// Each call builds a fresh Checker, so no state is carried between calls.
bool IsValidJSON(std::string_view data) { return Checker(data).Run(); }

// Expects text that has passed IsValidJSON. It only tracks whether it is inside a string and drops
// the four blank bytes outside strings, so { "a b" : 1 } becomes {"a b":1}.
std::string CompactJSON(std::string_view valid) {
    std::string out;
    out.reserve(valid.size());
    const size_t n = valid.size();
    size_t i = 0;
    while (i < n) {
        const char c = valid[i];
        if (c == '"') {
            // A string goes over whole, escapes included.
            size_t end = i + 1;
            while (end < n && valid[end] != '"') end += valid[end] == '\\' ? 2 : 1;
            // The min keeps end inside the text when a string runs to the end or a backslash is
            // its last byte.
            end = std::min(end + 1, n);
            out.append(valid.substr(i, end - i));
            i = end;
            continue;
        }
        // The blanks JSON allows between tokens (RFC 8259, "ws") are dropped.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
        ++i;
    }
    // Gives back the capacity reserved for the full input size; the standard treats this as a
    // non-binding request.
    out.shrink_to_fit();
    return out;
}

}  // namespace ruvo::store
