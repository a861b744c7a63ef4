// Line framing of messages: one compact JSON object per line.
//
// The Encoder writes each message as one line with a single write. The
// Decoder splits the incoming bytes at line feeds (a carriage return before
// the line feed is dropped, blank lines are skipped, a last line without a
// line feed still counts) and keeps what it read past one line for the next
// message, so a connection uses one Decoder for its whole life. Lines longer
// than kMaxLineBytes cannot be read.
//
// Thread safety: an Encoder or a Decoder belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ipc/message.hpp"
#include "util/error.hpp"

namespace ruvo::ipc {

// The longest line, without its line feed, that a Decoder accepts.
inline constexpr size_t kMaxLineBytes = 65535;

// The end-of-stream condition returned unwrapped by Decode.
extern const Error ErrEndOfStream;  // "EOF"

// A byte source. Read returns the number of bytes read, 0 at end of stream.
class Reader {
public:
    virtual ~Reader() = default;
    virtual Result<size_t> Read(char* buf, size_t len) = 0;
};

// A byte sink. Write writes all of `data` or fails.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Status Write(std::string_view data) = 0;
};

class Encoder {
public:
    explicit Encoder(Writer& w) : w_(w) {}
    // Fails with "marshal message: ..." or "write message: ...".
    Status Encode(const Message& m);

private:
    Writer& w_;
};

class Decoder {
public:
    explicit Decoder(Reader& r) : r_(r) {}
    // Fills `m` with the next message. Fails with ErrEndOfStream (unwrapped)
    // at a clean end, "read message: ..." when a line cannot be read, and
    // "unmarshal message: ..." when it is not a message.
    Status Decode(Message& m);

private:
    Reader& r_;
    std::string buf_;     // bytes read but not yet consumed
    size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
    bool eof_ = false;
};

// Reads from a string (tests and the fuzz target).
class StringReader : public Reader {
public:
    explicit StringReader(std::string data, size_t chunk = 0) : data_(std::move(data)), chunk_(chunk) {}
    Result<size_t> Read(char* buf, size_t len) override;

private:
    std::string data_;
    size_t pos_ = 0;
    size_t chunk_;  // largest read; 0 means no limit
};

}  // namespace ruvo::ipc
