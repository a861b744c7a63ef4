// SHA-256 (FIPS 180-4), for release checksums and service labels.
//
// A small own implementation: the digests needed here are of a path text and
// of one downloaded archive, which does not justify loading a crypto library.
//
// Thread safety: a Sha256 object belongs to one thread; the free functions
// may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ruvo::util {

class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    // Adds bytes to the message.
    void Update(std::string_view data);
    // Pads the message and returns its digest; the object must not be used
    // afterwards.
    Digest Finish();

private:
    void Block(const uint8_t* p);

    std::array<uint32_t, 8> h_;
    std::array<uint8_t, 64> buf_{};
    size_t buffered_ = 0;
    uint64_t length_ = 0;  // bytes seen so far
};

// Lower-case hexadecimal text of bytes.
std::string HexEncode(const uint8_t* data, size_t size);

// The lower-case hexadecimal digest of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace ruvo::util
