// The .index.json element of an item file, written straight from the item's
// JSON text.
//
// Item files that this system wrote hold their members in a fixed order,
// their strings escaped the way the JSON writer escapes them and their times
// formatted the way it formats them; an index element is then mostly those
// very strings, copied. AppendIndexElementFromJSON checks that form while it
// copies and writes exactly the bytes that AppendIndexElement writes for the
// decoded item, at a fraction of the cost of decoding and encoding it again.
// For anything else (members in another order or repeated, unknown members,
// nulls, escapes the writer would not produce, times it would format
// otherwise) it returns false and leaves `out` as it was; the caller then
// decodes the item. Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ruvo::github {

bool AppendIndexElementFromJSON(std::string& out, std::string_view item);

}  // namespace ruvo::github
