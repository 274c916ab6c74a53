#include "store/json_text.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brushloom {
namespace {

constexpr std::size_t kMaxDepth = 4096;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Length of the valid UTF-8 sequence starting at text[pos], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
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

// Scans a string starting at the opening quote; on success `pos` is past the closing quote.
// When `decoded` is given it receives the string's value (used for key ordering).
bool scan_string(std::string_view text, std::size_t& pos, std::string* decoded) {
  ++pos;
  std::size_t run_start = pos;
  const auto flush = [&](std::size_t end) {
    if (decoded) decoded->append(text.substr(run_start, end - run_start));
  };
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte == '"') {
      flush(pos);
      ++pos;
      return true;
    }
    if (byte < 0x20) return false;
    if (byte < 0x80 && byte != '\\') {
      ++pos;
      continue;
    }
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence(text, pos);
      if (length == 0) return false;
      pos += length;
      continue;
    }
    // An escape: only the forms the serialiser itself writes are canonical.
    flush(pos);
    if (pos + 1 >= text.size()) return false;
    char value;
    switch (text[pos + 1]) {
      case '"': value = '"'; break;
      case '\\': value = '\\'; break;
      case 'b': value = '\b'; break;
      case 'f': value = '\f'; break;
      case 'n': value = '\n'; break;
      case 'r': value = '\r'; break;
      case 't': value = '\t'; break;
      case 'u': {
        if (pos + 6 > text.size() || text[pos + 2] != '0' || text[pos + 3] != '0') return false;
        if (!is_lower_hex(text[pos + 4]) || !is_lower_hex(text[pos + 5])) return false;
        const int code = hex_value(text[pos + 4]) * 16 + hex_value(text[pos + 5]);
        if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
        if (decoded) decoded->push_back(static_cast<char>(code));
        pos += 6;
        run_start = pos;
        continue;
      }
      default: return false;
    }
    if (decoded) decoded->push_back(value);
    pos += 2;
    run_start = pos;
  }
  return false;
}

bool scan_number(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  const bool negative = text[pos] == '-';
  if (negative) ++pos;
  if (pos >= text.size()) return false;
  const std::size_t digits_start = pos;
  if (text[pos] == '0') {
    ++pos;
  } else if (text[pos] >= '1' && text[pos] <= '9') {
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  } else {
    return false;
  }
  const std::string_view digits = text.substr(digits_start, pos - digits_start);
  const bool is_float = pos < text.size() && (text[pos] == '.' || text[pos] == 'e' || text[pos] == 'E');
  if (!is_float) {
    if (negative && digits == "0") return false;  // "-0" is written back as "0"
    // Integers beyond 64 bits are read as floating point and would be written differently.
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
  }
  if (text[pos] == '.') {
    ++pos;
    const std::size_t fraction_start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == fraction_start) return false;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent_start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == exponent_start) return false;
  }
  // Floating point is rare in our documents: let the serialiser say how it writes this value.
  const std::string_view token = text.substr(start, pos - start);
  const auto parsed = nlohmann::json::parse(token, nullptr, false);
  return parsed.is_number_float() && parsed.dump() == token;
}

bool scan_literal(std::string_view text, std::size_t& pos) {
  for (std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (text.substr(pos, literal.size()) == literal) {
      pos += literal.size();
      return true;
    }
  }
  return false;
}

struct Frame {
  bool object;
  bool has_key = false;
  std::string last_key;
};

}  // namespace

bool is_canonical_json(std::string_view text) {
  enum class Expect { Value, ValueOrClose, Key, KeyOrClose, AfterValue };
  std::vector<Frame> stack;
  std::string key;
  std::size_t pos = 0;
  Expect expect = Expect::Value;

  for (;;) {
    if (expect == Expect::AfterValue && stack.empty()) return pos == text.size();
    if (pos >= text.size()) return false;
    const char c = text[pos];
    switch (expect) {
      case Expect::ValueOrClose:
        if (c == ']') {
          stack.pop_back();
          ++pos;
          expect = Expect::AfterValue;
          continue;
        }
        [[fallthrough]];
      case Expect::Value:
        if (c == '{' || c == '[') {
          if (stack.size() >= kMaxDepth) return false;
          stack.push_back(Frame{c == '{'});
          ++pos;
          expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
          continue;
        }
        if (c == '"') {
          if (!scan_string(text, pos, nullptr)) return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!scan_number(text, pos)) return false;
        } else if (!scan_literal(text, pos)) {
          return false;
        }
        expect = Expect::AfterValue;
        continue;
      case Expect::KeyOrClose:
        if (c == '}') {
          stack.pop_back();
          ++pos;
          expect = Expect::AfterValue;
          continue;
        }
        [[fallthrough]];
      case Expect::Key: {
        if (c != '"') return false;
        key.clear();
        if (!scan_string(text, pos, &key)) return false;
        Frame& frame = stack.back();
        // Sorted and unique: a duplicate or out-of-order key would come back changed.
        if (frame.has_key && !(frame.last_key < key)) return false;
        frame.last_key.swap(key);
        frame.has_key = true;
        if (pos >= text.size() || text[pos] != ':') return false;
        ++pos;
        expect = Expect::Value;
        continue;
      }
      case Expect::AfterValue: {
        const bool object = stack.back().object;
        if (c == ',') {
          ++pos;
          expect = object ? Expect::Key : Expect::Value;
        } else if (c == (object ? '}' : ']')) {
          stack.pop_back();
          ++pos;
        } else {
          return false;
        }
        continue;
      }
    }
  }
}

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace brushloom
