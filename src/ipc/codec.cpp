/*
 * Frames messages as lines. Encode marshals a message, appends a line feed and hands the whole
 * line to one Write. Decode keeps unconsumed bytes in buf_ across calls, looks for a line feed
 * only in bytes not yet searched (scanned_), reads 4096-byte chunks until a line or the end of
 * stream appears, and then removes the line from the buffer before it reports the result.
 */
#include "ipc/codec.hpp"

#include <algorithm>
#include <cstring>

#include "util/errorf.hpp"

namespace ruvo::ipc {

const Error ErrEndOfStream = Error::Sentinel("EOF");

Status Encoder::Encode(const Message& m) {
    auto line = MarshalMessage(m);
    if (!line) return Fail(Wrap("marshal message", line.error()));
    line->push_back('\n');
    if (auto s = w_.Write(*line); !s) return Fail(Wrap("write message", s.error()));
    return Ok();
}

Status Decoder::Decode(Message& m) {
    constexpr size_t kChunk = 4096;
    while (true) {
        // Look for the next line in what has been read so far.
        const size_t nl = buf_.find('\n', scanned_);
        std::string_view line;
        size_t consumed = 0;
        if (nl != std::string::npos) {
            line = std::string_view(buf_).substr(0, nl);
            consumed = nl + 1;
        } else if (buf_.size() > kMaxLineBytes) {
            buf_.clear();
            scanned_ = 0;
            return Fail(Errorf("read message: line longer than {} bytes", kMaxLineBytes));
        } else if (eof_) {
            if (buf_.empty()) return Fail(ErrEndOfStream);
            line = buf_;
            consumed = buf_.size();
        } else {
            // Recorded before the read, so the next search skips the bytes just checked and looks
            // only at the new chunk.
            scanned_ = buf_.size();
            const size_t old = buf_.size();
            buf_.resize(old + kChunk);
            auto n = r_.Read(buf_.data() + old, kChunk);
            if (!n) {
                buf_.resize(old);
                return Fail(Wrap("read message", n.error()));
            }
            buf_.resize(old + *n);
            // A zero-byte read marks the end; the loop runs again to take the last unterminated
            // line or report ErrEndOfStream.
            if (*n == 0) eof_ = true;
            continue;
        }
        // A complete line can still be too long when it arrived whole in one buffer, for example
        // 70000 bytes followed by a line feed; it is dropped with its line feed so the next Decode
        // continues after it.
        if (line.size() > kMaxLineBytes) {
            buf_.erase(0, consumed);
            scanned_ = 0;
            return Fail(Errorf("read message: line longer than {} bytes", kMaxLineBytes));
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            buf_.erase(0, consumed);
            scanned_ = 0;
            continue;
        }
        auto msg = UnmarshalMessage(line);
        // The line is removed before the unmarshal result is checked, so a malformed message is
        // skipped and the next call reads the following line.
        buf_.erase(0, consumed);
        scanned_ = 0;
        if (!msg) return Fail(Wrap("unmarshal message", msg.error()));
        m = std::move(*msg);
        return Ok();
    }
}

// Returns at most len bytes from pos_, further capped by chunk_ when it is nonzero, and 0 once
// every byte has been handed out.
Result<size_t> StringReader::Read(char* buf, size_t len) {
    size_t n = std::min(len, data_.size() - pos_);
    if (chunk_ > 0) n = std::min(n, chunk_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

}  // namespace ruvo::ipc
