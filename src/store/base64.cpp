/*
 * Encodes bytes as padded Base64 and decodes it strictly, using lookup tables built at compile
 * time. Both decode and decode_to run decode_impl, which writes through an output object: one
 * covers a whole string, the other a reused piece that is flushed to a sink. Clean groups go
 * through fast loops; white space, padding and faults drop to a path that takes one symbol at a
 * time and returns to the fast loops at the next group boundary.
 */
#include "store/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "store/large_buffer.hpp"

namespace brushloom::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers lie above 63, so the single test "value < 64" tells data symbols from everything
// else.
constexpr std::uint8_t kPadding = 64;
constexpr std::uint8_t kOther = 255;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kOther;
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  values['='] = kPadding;
  return values;
}
constexpr auto kValues = make_values();

// Symbol values pre-shifted to their place in a 24-bit group; anything outside the alphabet
// sets the top byte so that one test covers a whole group of four.
constexpr std::uint32_t kBad = 0xFF000000u;
// "B" has value 1, so at shift 18 its entry is 0x40000. Four 6-bit values fill only the low 24
// bits, so the top byte can come from kBad alone. "=" and white space get kBad too, which is what
// stops the fast loops at them.
constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = kValues[c] < 64 ? std::uint32_t{kValues[c]} << shift : kBad;
  return table;
}
constexpr auto kShift18 = make_shifted(18);
constexpr auto kShift12 = make_shifted(12);
constexpr auto kShift6 = make_shifted(6);
constexpr auto kShift0 = make_shifted(0);

// "TWFu" has the values 19, 22, 5 and 46, which combine to 0x4D616E, the bytes of "Man". The
// caller must test the result against kBad before using it.
inline std::uint32_t group(const unsigned char* p) {
  return kShift18[p[0]] | kShift12[p[1]] | kShift6[p[2]] | kShift0[p[3]];
}
inline void put3(char* out, std::uint32_t bits) {
  out[0] = static_cast<char>(bits >> 16);
  out[1] = static_cast<char>(bits >> 8);
  out[2] = static_cast<char>(bits);
}

// Two output characters for every 12-bit value.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  // The high six bits give the first character: 0x4D6 splits into 19 and 22, giving "TW".
  for (int i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return pairs;
}
constexpr auto kPairs = make_pairs();

// Where decoded bytes go: [pos, limit) is free space; flush() empties it. For a single output
// string the space always suffices and flush() is never reached.
struct StringOutput {
  char* pos;
  char* limit;
  void flush() {}
};

struct SinkOutput {
  // Must be at least 6, the largest room decode_impl asks for, so that one flush always makes
  // enough.
  static constexpr std::size_t kPiece = 128 * 1024;
  ByteSink* sink;
  char* begin;
  char* pos;
  char* limit;
  std::size_t total = 0;
  void flush() {
    const auto size = static_cast<std::size_t>(pos - begin);
    if (size && sink) sink->take(begin, size);
    // Counted with a null sink as well, so a validating pass still learns the decoded size.
    total += size;
    pos = begin;
  }
};

template <Whitespace kWhitespace, class Output>
Result<Ok, DecodeError> decode_impl(std::string_view text, Output& output) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* p = begin;
  // A working copy of output.pos. It is written back around a flush and on success only, so after
  // a fault the bytes not yet flushed are never handed on.
  char* o = output.pos;
  const auto make_room = [&](std::size_t bytes) {
    if (static_cast<std::size_t>(output.limit - o) < bytes) {
      output.pos = o;
      output.flush();
      o = output.pos;
    }
  };

  std::uint8_t quad[4];
  int filled = 0;           // symbols of the current group seen so far
  std::size_t offset = 0;   // symbols seen, white space not counted
  std::size_t padding = 0;  // "=" seen
  std::size_t first_padding_offset = 0;
  unsigned char last_symbol = 0;
  std::size_t last_symbol_offset = 0;

  while (p < end) {
    // Once a "=" has been seen the fast loops stay off, since the slow path must reject any data
    // symbol that follows.
    if (filled == 0 && padding == 0) {
      // Whole groups without white space or padding: the bulk of every payload.
      bool interrupted = false;
      while (!interrupted && end - p >= 8) {
        make_room(6);
        // Bounded by both the input left and the room left, so the inner loop needs no checks of
        // its own; make_room(6) ensures at least one pair.
        auto pairs = std::min(static_cast<std::size_t>(end - p) / 8, static_cast<std::size_t>(output.limit - o) / 6);
        for (; pairs; --pairs) {
          const std::uint32_t a = group(p), b = group(p + 4);
          // Nothing of a bad pair is written and p stays at its start; if its first group is
          // clean, the loop below still takes it.
          if ((a | b) & kBad) {
            interrupted = true;
            break;
          }
          put3(o, a);
          put3(o + 3, b);
          o += 6, p += 8, offset += 8;
        }
      }
      while (end - p >= 4) {
        const std::uint32_t a = group(p);
        if (a & kBad) break;
        make_room(3);
        put3(o, a);
        o += 3, p += 4, offset += 4;
      }
      if (p == end) break;
    }

    const unsigned char c = *p;
    const std::uint8_t value = kValues[c];
    if (value < 64) {
      // The first "=" is blamed, not the symbol after it: "QQ==QQ" reports offset 2.
      if (padding) return Unexpected{DecodeError{DecodeError::Kind::InvalidSymbol, first_padding_offset, '='}};
      quad[filled++] = value;
      last_symbol = c;
      last_symbol_offset = offset;
      ++offset, ++p;
      if (filled == 4) {
        make_room(3);
        put3(o, std::uint32_t{quad[0]} << 18 | std::uint32_t{quad[1]} << 12 | std::uint32_t{quad[2]} << 6 | quad[3]);
        o += 3;
        filled = 0;
      }
      continue;
    }
    if (value == kPadding) {
      // Padding is only counted here and judged after the loop, once the size of the last group is
      // known.
      if (padding++ == 0) first_padding_offset = offset;
      ++offset, ++p;
      continue;
    }
    if constexpr (kWhitespace == Whitespace::Skip) {
      // White space may take up to three bytes, so it is measured in the text; offset stays put
      // because it counts symbols only.
      if (const std::size_t blank = whitespace_length(text, static_cast<std::size_t>(p - begin))) {
        p += blank;
        continue;
      }
    }
    return Unexpected{DecodeError{DecodeError::Kind::InvalidSymbol, offset, c}};
  }

  // The last group: one symbol cannot carry a byte; two or three need "==" or "=".
  if (filled == 1) return Unexpected{DecodeError{DecodeError::Kind::InvalidLength, offset, 0}};
  // Two symbols need two "=", three need one and a full group none, so "QQ=" and "TWFu=" both
  // fail.
  const std::size_t required = filled == 0 ? 0 : static_cast<std::size_t>(4 - filled);
  if (padding != required) return Unexpected{DecodeError{DecodeError::Kind::InvalidPadding, offset, 0}};
  make_room(2);
  if (filled == 2) {
    // Two symbols carry 12 bits for one byte, so the low four must be zero: "QQ==" is "A", while
    // "QR==" is rejected.
    if (quad[1] & 0x0F) return Unexpected{DecodeError{DecodeError::Kind::InvalidLastSymbol, last_symbol_offset, last_symbol}};
    *o++ = static_cast<char>(quad[0] << 2 | quad[1] >> 4);
  } else if (filled == 3) {
    // Three symbols carry 18 bits for two bytes: "QUI=" is "AB", while "QUJ=" leaves a low bit set
    // and is rejected.
    if (quad[2] & 0x03) return Unexpected{DecodeError{DecodeError::Kind::InvalidLastSymbol, last_symbol_offset, last_symbol}};
    *o++ = static_cast<char>(quad[0] << 2 | quad[1] >> 4);
    *o++ = static_cast<char>((quad[1] & 0x0F) << 4 | quad[2] >> 2);
  }
  output.pos = o;
  return Ok{};
}

// Turns the run-time choice into a template argument, so the rejecting decoder contains no white
// space test.
template <class Output>
Result<Ok, DecodeError> decode_with(std::string_view text, Whitespace whitespace, Output& output) {
  return whitespace == Whitespace::Skip ? decode_impl<Whitespace::Skip>(text, output)
                                        : decode_impl<Whitespace::Reject>(text, output);
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      // The symbol is printed as its byte number, so "=" appears as 61.
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLength: return "Invalid input length.";
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return "Invalid input";
}

std::size_t whitespace_length(std::string_view text, std::size_t pos) {
  // Reads past the end give 0, which matches none of the bytes tested, so a sequence cut off by
  // the end counts as no white space.
  const auto at = [&](std::size_t i) -> unsigned {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned c = at(pos);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2) return at(pos + 1) == 0x85 || at(pos + 1) == 0xA0 ? 2 : 0;  // NEL, NBSP
  if (c == 0xE1) return at(pos + 1) == 0x9A && at(pos + 2) == 0x80 ? 3 : 0;  // OGHAM SPACE MARK
  if (c == 0xE2) {
    const unsigned b1 = at(pos + 1), b2 = at(pos + 2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
    return 0;
  }
  if (c == 0xE3) return at(pos + 1) == 0x80 && at(pos + 2) == 0x80 ? 3 : 0;  // IDEOGRAPHIC SPACE
  return 0;
}

Result<std::string, DecodeError> decode(std::string_view text, Whitespace whitespace) {
  // Room for every symbol being data; white space only makes the output shorter.
  const std::size_t capacity = text.size() / 4 * 3 + 3;
  std::string out;
  reserve_large(out, capacity);
  out.resize(capacity);
  // Points into out, which must not be resized again until the decoded length has been taken from
  // pos.
  StringOutput output{out.data(), out.data() + out.size()};
  if (auto done = decode_with(text, whitespace, output); !done) return Unexpected{done.error()};
  out.resize(static_cast<std::size_t>(output.pos - out.data()));
  return out;
}

Result<std::size_t, DecodeError> decode_to(std::string_view text, Whitespace whitespace, ByteSink* sink) {
  // One piece on the stack, reused for the whole payload: it stays in cache between the
  // decoder and the sink, and no memory of the payload's size is touched.
  char piece[SinkOutput::kPiece];
  SinkOutput output{sink, piece, piece, piece + sizeof piece};
  if (auto done = decode_with(text, whitespace, output); !done) return Unexpected{done.error()};
  // decode_impl flushes only when room runs out, so the last piece, or the whole of a short
  // payload, is still waiting here.
  output.flush();
  return output.total;
}

char* encode_to(const unsigned char* bytes, std::size_t size, char* out) {
  std::size_t i = 0;
  // Six bytes at a time from one unaligned big-endian load; eight bytes are read, so stop two
  // short of the end.
  for (; i + 8 <= size; i += 6) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    // The first byte must end up in the top bits for the shifts below to take the characters in
    // order. They use the upper 48 bits; the two bytes left over are read again in the next round.
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    char quad[8];
    std::memcpy(quad, kPairs[word >> 52].data(), 2);
    std::memcpy(quad + 2, kPairs[word >> 40 & 0xFFF].data(), 2);
    std::memcpy(quad + 4, kPairs[word >> 28 & 0xFFF].data(), 2);
    std::memcpy(quad + 6, kPairs[word >> 16 & 0xFFF].data(), 2);
    std::memcpy(out, quad, 8);
    out += 8;
  }
  // At most seven bytes are left, so this runs twice at most and leaves none, one or two.
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t bits = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    std::memcpy(out, kPairs[bits >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[bits & 0xFFF].data(), 2);
    out += 4;
  }
  // One byte left gives two characters and "==", two give three and "=": "A" becomes "QQ==".
  if (const std::size_t rest = size - i) {
    const std::uint32_t bits = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
    *out++ = kAlphabet[bits >> 18];
    *out++ = kAlphabet[bits >> 12 & 63];
    *out++ = rest == 2 ? kAlphabet[bits >> 6 & 63] : '=';
    *out++ = '=';
  }
  return out;
}

std::string encode(std::string_view bytes) {
  std::string out(encoded_length(bytes.size()), '\0');
  encode_to(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

}  // namespace brushloom::base64
