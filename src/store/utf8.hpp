#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace brushloom {

// Lower case for protocol text (media types, header names, schemes): ASCII letters only, the same
// in every locale.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Length of the well-formed UTF-8 sequence starting at text[pos] (1 for ASCII), or 0 when the
// bytes there are not one: overlong forms, surrogates and code points past U+10FFFF included.
inline std::size_t utf8_sequence(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead == 0xE0) length = 3, low = 0xA0;
  else if (lead == 0xED) length = 3, high = 0x9F;  // no surrogates
  else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
  else if (lead == 0xF0) length = 4, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
  else if (lead == 0xF4) length = 4, high = 0x8F;
  else return 0;
  if (pos + length > text.size()) return 0;
  if (at(pos + 1) < low || at(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((at(pos + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace brushloom
