#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include "util/errorf.hpp"

namespace ruvo::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One entry per byte value: its 6-bit value, or -1 outside the alphabet.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr auto kDecode = MakeDecodeTable();

Error CorruptInput(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return Fail(CorruptInput(text.size() / 4 * 4));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t block = 0; block < text.size(); block += 4) {
        // Count data characters; padding ("=" or "==") may only end the
        // last block.
        size_t n = 4;
        while (n > 2 && text[block + n - 1] == '=') --n;
        if (n < 4 && block + 4 != text.size()) return Fail(CorruptInput(block + n));
        uint32_t buffer = 0;
        for (size_t i = 0; i < n; ++i) {
            const int8_t v = kDecode[static_cast<unsigned char>(text[block + i])];
            if (v < 0) return Fail(CorruptInput(block + i));
            buffer = (buffer << 6) | static_cast<uint32_t>(v);
        }
        // 2, 3 or 4 characters carry 1, 2 or 3 bytes; the bits left over
        // must be zero, so each byte string has one encoding.
        const size_t bytes = n * 6 / 8;
        const size_t extra = n * 6 % 8;
        if ((buffer & ((uint32_t{1} << extra) - 1)) != 0) return Fail(CorruptInput(block + n - 1));
        buffer >>= extra;
        for (size_t i = bytes; i > 0; --i) out.push_back(static_cast<char>((buffer >> ((i - 1) * 8)) & 0xFF));
    }
    return out;
}

}  // namespace ruvo::util
