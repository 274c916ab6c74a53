#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/"), strict on input: "=" padding is
// required, nothing may follow it, and the unused low bits of the last symbol must be zero.
// Every byte string therefore has exactly one accepted encoding. Library decoders available
// here accept unpadded or non-canonical input, which the image store must reject.
#include <cstddef>
#include <string>
#include <string_view>

#include "store/result.hpp"

namespace brushloom::base64 {

struct DecodeError {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  // Offset of the offending symbol among the symbols (white space not counted) and its byte.
  std::size_t offset = 0;
  unsigned char symbol = 0;

  std::string message() const;
};

enum class Whitespace {
  Reject,  // any byte outside the alphabet and "=" is an invalid symbol
  Skip,    // Unicode white space (ASCII blanks and line breaks, NEL, NBSP, U+2000..U+200A, ...) is ignored
};

// Decodes `text`; with Whitespace::Skip the white space is passed over in place, without a
// cleaned copy of the input.
Result<std::string, DecodeError> decode(std::string_view text, Whitespace whitespace = Whitespace::Reject);

// Receives decoded bytes in order, a piece at a time.
class ByteSink {
 public:
  virtual void take(const char* bytes, std::size_t size) = 0;

 protected:
  ~ByteSink() = default;
};

// Decodes `text` into `sink` in pieces without holding the whole result; with a null sink it
// only validates. Answers the decoded size. On failure the sink may already have taken the
// bytes before the fault.
Result<std::size_t, DecodeError> decode_to(std::string_view text, Whitespace whitespace, ByteSink* sink);

// Length of the padded encoding of `size` bytes.
constexpr std::size_t encoded_length(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes the padded encoding of `size` bytes to `out`, which must hold encoded_length(size)
// characters. Returns the end of the written text.
char* encode_to(const unsigned char* bytes, std::size_t size, char* out);

std::string encode(std::string_view bytes);

// True for the Unicode White_Space characters: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Returns the UTF-8 length of the white
// space character starting at `text[pos]`, or 0.
std::size_t whitespace_length(std::string_view text, std::size_t pos);

}  // namespace brushloom::base64
