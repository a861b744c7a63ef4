/*
 * Tests the line-framed codec. DecodeAll feeds a string to a Decoder through a StringReader in
 * fixed-size chunks and stops at the first failing Decode. The tests check that blank lines and
 * CRLF endings are skipped, that the line-length bound is enforced, and that read, unmarshal,
 * marshal and write failures carry their prefixes. They also check that the Encoder emits one
 * compact JSON line per message in a single Write call.
 */
#include "ipc/codec.hpp"

#include <gtest/gtest.h>

namespace ruvo::ipc {
namespace {

// Collects messages until the first failing Decode and hands that failure back through last_error,
// so a caller can tell a clean end of stream from a framing or parse error.
std::vector<Message> DecodeAll(const std::string& data, size_t chunk, Error* last_error = nullptr) {
    StringReader r(data, chunk);
    Decoder d(r);
    std::vector<Message> out;
    while (true) {
        Message m;
        auto s = d.Decode(m);
        if (!s) {
            if (last_error) *last_error = s.error();
            return out;
        }
        out.push_back(m);
    }
}

TEST(CodecTest, DecoderFramesLines) {
    const std::string two = "\n\r\n{\"type\":\"request\",\"id\":\"1\"}\r\n\n\n{\"type\":\"request\",\"id\":\"2\"}";
    // Each chunk size must yield the same two messages, so the result cannot depend on where one
    // read ends and the next begins; 7 bytes splits CRLF pairs and JSON tokens.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
        Error end;
        auto msgs = DecodeAll(two, chunk, &end);
        ASSERT_EQ(msgs.size(), 2u) << "chunk " << chunk;
        EXPECT_EQ(msgs[0].ID, "1");
        EXPECT_EQ(msgs[1].ID, "2");
        // A clean end is the bare end-of-stream condition, not wrapped.
        EXPECT_TRUE(end.Is(ErrEndOfStream));
        EXPECT_EQ(end.message(), "EOF");
    }
}

TEST(CodecTest, DecoderErrors) {
    Error err;
    // Decoding stops at the bad second line, so the valid third line is never returned: a decode
    // error ends the stream.
    auto msgs = DecodeAll("{\"type\":\"request\"}\nnot json\n{\"type\":\"request\"}\n", 0, &err);
    EXPECT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(err.message().starts_with("unmarshal message: ")) << err.message();

    // A 70,000-byte line cannot be read.
    std::string huge = "{\"type\":\"request\",\"command\":\"" + std::string(70000, 'x') + "\"}\n";
    msgs = DecodeAll(huge, 0, &err);
    EXPECT_TRUE(msgs.empty());
    EXPECT_TRUE(err.message().starts_with("read message: ")) << err.message();

    // The longest accepted line.
    std::string pad(kMaxLineBytes - std::string("{\"type\":\"request\",\"command\":\"\"}").size(), 'y');
    std::string max = "{\"type\":\"request\",\"command\":\"" + pad + "\"}";
    ASSERT_EQ(max.size(), kMaxLineBytes);
    msgs = DecodeAll(max + "\n", 1000, &err);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].Command, pad);

    // Read failures are wrapped.
    class Failing : public Reader {
    public:
        Result<size_t> Read(char*, size_t) override { return Fail("connection reset by peer"); }
    } failing;
    Decoder d(failing);
    Message m;
    auto s = d.Decode(m);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "read message: connection reset by peer");
}

TEST(CodecTest, EncoderWritesOneLinePerMessageInOneWrite) {
    class Recorder : public Writer {
    public:
        Status Write(std::string_view d) override {
            Writes.emplace_back(d);
            return Ok();
        }
        std::vector<std::string> Writes;
    } rec;
    Encoder e(rec);
    // The payload's spaces and inner newline are compacted away, so the framing newline is the
    // only newline that goes on the wire.
    ASSERT_TRUE(e.Encode(NewRequest("daemon.status", "{ \"a\" :\n1 }", "4")).has_value());
    ASSERT_EQ(rec.Writes.size(), 1u);
    EXPECT_EQ(rec.Writes[0],
              "{\"type\":\"request\",\"command\":\"daemon.status\",\"payload\":{\"a\":1},\"id\":\"4\"}\n");

    // The payload "{" is not valid JSON, so marshalling fails before anything is written.
    auto bad = e.Encode(NewRequest("x", "{", "1"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with("marshal message: "));

    class Broken : public Writer {
    public:
        Status Write(std::string_view) override { return Fail("broken pipe"); }
    } broken;
    Encoder e2(broken);
    auto w = e2.Encode(NewHandshakeRequest());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), "write message: broken pipe");
}

}  // namespace
}  // namespace ruvo::ipc
