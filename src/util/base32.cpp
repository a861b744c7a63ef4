/*
 * Encodes bytes by streaming them through a bit buffer and emitting one alphabet character per
 * five bits. Decodes padded text one eight-character block at a time, each block giving at most
 * five bytes. A 256-entry lookup table built at compile time maps characters back to values. Every
 * decoding failure reports the offset of the offending input byte through CorruptInput.
 */
#include "util/base32.hpp"

#include <array>
#include <cstdint>

#include "util/errorf.hpp"

namespace ruvo::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// One entry per byte value: its 5-bit value, or -1 outside the alphabet. Lower-case letters stay
// -1, so decoding accepts upper case only.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 32; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr auto kDecode = MakeDecodeTable();

Error CorruptInput(size_t offset) { return Errorf("illegal base32 data at input byte {}", offset); }

}  // namespace

std::string Base32Encode(std::string_view data, bool pad) {
    std::string out;
    // This reserves the padded length, for example 6 bytes give (6 + 4) / 5 * 8 = 16 characters.
    out.reserve((data.size() + 4) / 5 * 8);
    uint64_t buffer = 0;
    int bits = 0;
    for (unsigned char c : data) {
        // Only the low `bits` bits are still pending. Older bits shift out or are ignored, because
        // every emitted character is masked with 0x1F.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
        }
    }
    // One to four leftover bits are shifted up into a 5-bit group filled with zeros. For the
    // single byte 0x66, the first character takes the top five bits 01100 = 12 ('M'), the
    // remaining 110 becomes 11000 = 24 ('Y'), and padding makes "MY======".
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
    if (pad) {
        while (out.size() % 8 != 0) out.push_back('=');
    }
    return out;
}

Result<std::string> Base32Decode(std::string_view text) {
    // A bad length is reported at the start of the incomplete final block, for example offset 8
    // for 10 characters.
    if (text.size() % 8 != 0) return Fail(CorruptInput(text.size() / 8 * 8));
    std::string out;
    out.reserve(text.size() / 8 * 5);
    // Empty input skips the loop and decodes to an empty string.
    for (size_t block = 0; block < text.size(); block += 8) {
        // Count data characters; padding may only end the last block.
        size_t n = 8;
        while (n > 0 && text[block + n - 1] == '=') --n;
        // A block of eight '=' counts as n = 0 and is rejected by the length check that follows.
        if (n < 8 && block + 8 != text.size()) return Fail(CorruptInput(block + n));
        // Valid data lengths in a final block: 2, 4, 5, 7 or 8 characters.
        if (n != 8 && n != 7 && n != 5 && n != 4 && n != 2) return Fail(CorruptInput(block + n));
        uint64_t buffer = 0;
        for (size_t i = 0; i < n; ++i) {
            const int8_t v = kDecode[static_cast<unsigned char>(text[block + i])];
            if (v < 0) return Fail(CorruptInput(block + i));
            buffer = (buffer << 5) | static_cast<uint64_t>(v);
        }
        // Example: n = 7 gives 35 bits, which is 4 bytes with 3 extra bits, and n = 2 gives 10
        // bits, which is 1 byte with 2 extra bits.
        const size_t bits = n * 5;
        const size_t bytes = bits / 8;
        const size_t extra = bits % 8;
        // The extra bits must be zero so that each byte string has exactly one encoding. The error
        // points at the last data character, where those bits live.
        if (extra != 0 && (buffer & ((uint64_t{1} << extra) - 1)) != 0) {
            return Fail(CorruptInput(block + n - 1));
        }
        buffer >>= extra;
        // Bytes are written most significant first, the same order the encoder consumed them.
        for (size_t i = bytes; i > 0; --i) out.push_back(static_cast<char>((buffer >> ((i - 1) * 8)) & 0xFF));
    }
    return out;
}

}  // namespace ruvo::util
