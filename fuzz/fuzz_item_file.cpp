// Item files read from the store (issues' and pull requests'): decoding,
// rendering and index conversion must never crash; the size shortcut must match the rendering, encoding what
// was decoded must be stable, and the index element copied from the JSON text
// (whenever that is taken, and always for what the encoder writes) must equal
// the one written from the decoded item.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "github/index_element.hpp"
#include "github/issue.hpp"
#include "github/pull.hpp"
#include "github/pull_render.hpp"
#include "github/render.hpp"
#include "store/shadow_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The store's quick syntax check must agree with a full parser. The
    // parser also takes a NUL byte for the end of the input and rejects
    // numbers beyond double range, which the grammar allows: leave those out.
    if (text.find('\0') == std::string_view::npos) {
        bool parsed = true, comparable = true;
        try {
            (void)nlohmann::json::parse(text);
        } catch (const nlohmann::json::out_of_range&) {
            comparable = false;
        } catch (const nlohmann::json::exception&) {
            parsed = false;
        }
        if (comparable && ruvo::store::IsValidJSON(text) != parsed) std::abort();
    }
    if (auto pull = ruvo::github::DecodePullItemFile(text)) {
        (void)ruvo::github::RenderPullMarkdown(*pull);
        std::string element;
        ruvo::github::AppendPullIndexElement(element, *pull);
        if (!ruvo::store::IsValidJSON("[" + element + "\n]")) std::abort();
        const std::string encoded = ruvo::github::EncodePullItemFile(*pull, 2);
        auto again = ruvo::github::DecodePullItemFile(encoded);
        if (!again || ruvo::github::EncodePullItemFile(*again, 2) != encoded) std::abort();
    }
    auto file = ruvo::github::DecodeItemFile(text);
    std::string copied;
    const bool fast = ruvo::github::AppendIndexElementFromJSON(copied, text);
    if (!file) return 0;
    std::string element;
    ruvo::github::AppendIndexElement(element, ruvo::github::ConvertToIndexEntry(*file));
    if (fast && copied != element) std::abort();
    const std::string md = ruvo::github::RenderIssueMarkdown(*file);
    if (static_cast<int64_t>(md.size()) != ruvo::github::RenderedMarkdownSize(*file)) std::abort();
    const std::string index = ruvo::github::GenerateIndexJSON({ruvo::github::ConvertToIndexEntry(*file)});
    if (!ruvo::store::IsValidJSON(index)) std::abort();
    const std::string encoded = ruvo::github::EncodeItemFile(*file, 2);
    if (!ruvo::store::IsValidJSON(encoded)) std::abort();
    auto again = ruvo::github::DecodeItemFile(encoded);
    if (!again || ruvo::github::EncodeItemFile(*again, 2) != encoded) std::abort();
    std::string fromEncoded;
    if (!ruvo::github::AppendIndexElementFromJSON(fromEncoded, encoded) || fromEncoded != element) std::abort();
    return 0;
}
