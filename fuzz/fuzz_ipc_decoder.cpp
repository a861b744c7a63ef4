// Feeds arbitrary bytes through the socket line decoder, in reads of a size
// taken from the first byte, and checks that every decoded message survives
// an encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc/codec.hpp"
#include "ipc/message.hpp"

using namespace ruvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    ipc::StringReader reader(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
    ipc::Decoder decoder(reader);
    for (int i = 0; i < 1000; ++i) {
        ipc::Message m;
        auto s = decoder.Decode(m);
        if (!s) {
            const std::string& text = s.error().message();
            if (!s.error().Is(ipc::ErrEndOfStream) && text.rfind("read message: ", 0) != 0 &&
                text.rfind("unmarshal message: ", 0) != 0) {
                std::abort();
            }
            // Like the server, stop at the first bad line.
            return 0;
        }
        auto line = ipc::MarshalMessage(m);
        if (!line) std::abort();  // a decoded payload is valid JSON
        auto again = ipc::UnmarshalMessage(*line);
        if (!again) std::abort();
        auto line2 = ipc::MarshalMessage(*again);
        if (!line2 || *line2 != *line) std::abort();
        if (again->Type != m.Type || again->Command != m.Command || again->ID != m.ID || again->Version != m.Version ||
            again->Compatible != m.Compatible) {
            std::abort();
        }
    }
    return 0;
}
