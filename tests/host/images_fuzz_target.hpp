#pragma once
// Properties of the parsers that turn page input into file contents and file names. Shared by
// the libFuzzer target and the random-table test so that both check the same things.
#include <optional>
#include <string>
#include <string_view>

namespace brushloom::testing {

// nullopt when parse_image_data_url(input) accepts exactly the inputs with a valid header and a
// canonical padded Base64 payload (white space aside) and yields those bytes; else what went wrong.
std::optional<std::string> data_url_violation(std::string_view input);

// nullopt when safe_token(text, fallback, max_length) is a single harmless file-name piece.
std::optional<std::string> safe_token_violation(std::string_view text, std::size_t max_length);

}  // namespace brushloom::testing
