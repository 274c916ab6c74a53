#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brushloom {

// True when `text` is valid JSON written exactly as our serialiser writes it: compact, object
// members in strictly ascending key order, minimal string escapes, canonical numbers, valid
// UTF-8. Such text can be passed on as it is instead of being parsed and written again.
bool is_canonical_json(std::string_view text);

// True when arrays and objects in `text` nest deeper than `limit`. Checked before parsing input
// from outside, since writing a value back out recurses once per level.
bool json_nesting_exceeds(std::string_view text, std::size_t limit);

// Parses `text` as the JSON parser would, but scans long strings (images as data URLs, tens of
// megabytes) a machine word at a time. Returns nullopt for anything it does not accept, including
// input the full parser would accept in an unusual form; callers then fall back to the full parser,
// which also produces the error message.
std::optional<nlohmann::json> parse_json_fast(std::string_view text);

// Rewrites every non-ASCII character of the JSON text `text` as a \u escape (a surrogate pair
// above U+FFFF; U+FFFD for a byte that is not valid UTF-8), so that the text is pure ASCII and
// means the same. Outside strings JSON is ASCII already, so no parsing is needed. WebKit moves a
// pure-ASCII string to the page as one byte per character instead of two, which makes a long
// answer (the whole history) about a third faster to hand over. Text that is ASCII already is
// returned untouched.
std::string ascii_json_text(std::string text);

}  // namespace brushloom
