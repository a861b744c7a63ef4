// Fast scans for the bytes that JSON readers and writers must look at. Text is
// mostly plain ASCII, so finding the next byte that needs attention sixteen at
// a time is where encoding and decoding large documents spend their time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ruvo::util {

// Returns the offset of the first byte in p[0, n) that is a quote, a
// backslash, a control character or not ASCII; with `html`, also `<`, `>` and
// `&`. Returns n when there is none.
template <bool html>
inline size_t ScanJSONPlain(const char* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (; n - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Signed comparison: bytes from 0x80 up count as negative, so one
        // test finds control characters and non-ASCII alike.
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_cmplt_epi8(v, space));
        if constexpr (html) {
            m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
        }
        if (const int mask = _mm_movemask_epi8(m); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#else
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        uint64_t special = hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) |
                           ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
        if constexpr (html) {
            special |= hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'));
        }
        if (special != 0) break;
    }
#endif
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
        if constexpr (html) {
            if (c == '<' || c == '>' || c == '&') return i;
        }
    }
    return n;
}

}  // namespace ruvo::util
