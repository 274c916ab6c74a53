/*
 * Handles JSON text in three ways: judging whether it is exactly what the serialiser would write,
 * parsing it into a value, and rewriting it in pure ASCII. The canonical check walks the text once
 * with an explicit stack and builds no document, handing strings, numbers and literals to small
 * scanners that move a shared position forward. The parser is a recursive descent over a string
 * view that copies plain string runs in bulk and leaves fractions and exponents to nlohmann. A
 * separate depth counter validates nothing, so it can run on text that has not been parsed.
 * Malformed JSON is reported through the return value, not by an exception.
 */
#include "store/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/utf8.hpp"

namespace brushloom {
namespace {

// Bounds the heap-allocated stack of open containers in the canonical check: 4096 nested arrays
// pass and the 4097th is refused.
constexpr std::size_t kMaxDepth = 4096;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// The character must already have passed `is_lower_hex`; anything else gives a meaningless number.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Scans a string starting at the opening quote; on success `pos` is past the closing quote.
// When `decoded` is given it receives the string's value (used for key ordering).
bool scan_string(std::string_view text, std::size_t& pos, std::string* decoded) {
  ++pos;
  // Start of the bytes not yet copied to `decoded`. They are flushed at an escape or at the
  // closing quote, so unescaped text is appended in whole runs.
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
    // JSON forbids raw control characters inside a string; they must be escaped.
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
        // Goes on with the outer loop, past the two-character advance below, since this escape has
        // already moved `pos` by six.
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

// Expects `pos` on a minus sign or a digit. After a leading 0 it takes no further digits, so for
// "01" it stops before the 1 and the caller then refuses that leftover character.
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
    // With no leading zeros, a shorter number is smaller, and numbers of equal length compare as
    // text just as they do by value. So 18446744073709551615 passes and 18446744073709551616 is
    // refused.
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
  // The last argument turns exceptions off, so a value out of range comes back as discarded and
  // fails the test below. 1.5 is written back unchanged and passes; 1.50 comes back as 1.5 and 1e5
  // as 100000.0, so both are refused.
  const auto parsed = nlohmann::json::parse(token, nullptr, false);
  return parsed.is_number_float() && parsed.dump() == token;
}

// Matches a prefix: for "truex" it stops before the x, which the caller then refuses as a wrong
// follower. `substr` is cut at the end of the text, so a short remainder simply does not match.
bool scan_literal(std::string_view text, std::size_t& pos) {
  for (std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (text.substr(pos, literal.size()) == literal) {
      pos += literal.size();
      return true;
    }
  }
  return false;
}

// One open container. `last_key` holds the previous key of an object, and `has_key` tells "no key
// yet" apart from an empty key; arrays leave both untouched.
struct Frame {
  bool object;
  bool has_key = false;
  std::string last_key;
};

}  // namespace

// A state machine in which `expect` says what may stand at `pos`. White space fits no state, so a
// single space between tokens or a trailing newline makes the text non-canonical, as does empty
// text.
bool is_canonical_json(std::string_view text) {
  enum class Expect { Value, ValueOrClose, Key, KeyOrClose, AfterValue };
  std::vector<Frame> stack;
  std::string key;
  std::size_t pos = 0;
  Expect expect = Expect::Value;

  for (;;) {
    // Must come before the end-of-text test: a complete document ends with `pos` at the end, and
    // the other order would refuse it.
    if (expect == Expect::AfterValue && stack.empty()) return pos == text.size();
    if (pos >= text.size()) return false;
    const char c = text[pos];
    switch (expect) {
      case Expect::ValueOrClose:
        // A closing bracket is accepted here just after the opening one. After a comma the state
        // is `Value`, so `[]` passes and `[1,]` does not.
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
          stack.push_back(Frame{c == '{', false, {}});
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
        // Key states are entered only while an object is on top of the stack, so `back()` exists.
        // The reference is not used past this case, where a later push could invalidate it.
        Frame& frame = stack.back();
        // Sorted and unique: a duplicate or out-of-order key would come back changed.
        if (frame.has_key && !(frame.last_key < key)) return false;
        // The frame takes the new key and `key` gets the old buffer, which is cleared before the
        // next scan; this reuses memory instead of copying.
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
          // `expect` stays at `AfterValue`, because the closed container is itself a finished
          // value of its parent, or of the whole document when the stack is now empty.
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

// Counts open brackets outside strings without checking that they match or that the text is valid.
// With a limit of 2, `[{}]` answers false and `[[[` answers true at the third bracket, before the
// rest is read.
bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so `\"` does not end the string and brackets after it are not
      // counted.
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

namespace {

// Good for one `parse` call, since the position is never reset. The text is viewed, not copied,
// and must outlive the parser. A method that returns false may leave its output half filled;
// `parse` then drops the whole value.
class FastParser {
 public:
  explicit FastParser(std::string_view text) : text_(text) {}

  std::optional<nlohmann::json> parse() {
    nlohmann::json value;
    skip_space();
    if (!parse_value(value, 0)) return std::nullopt;
    skip_space();
    // Text left after the value, such as a second value, fails the whole parse.
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  // Hides the larger constant of the same name above. Nesting here uses the call stack, so the
  // bound is lower: the outermost value has depth 0, a value at depth 512 is read and one at 513
  // is refused.
  static constexpr std::size_t kMaxDepth = 512;

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  bool parse_value(nlohmann::json& out, std::size_t depth) {
    if (pos_ >= text_.size() || depth > kMaxDepth) return false;
    const char c = text_[pos_];
    if (c == '{') return parse_object(out, depth);
    if (c == '[') return parse_array(out, depth);
    if (c == '"') {
      std::string text;
      if (!parse_string(text)) return false;
      out = std::move(text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
    for (const auto& [literal, value] : {std::pair<std::string_view, nlohmann::json>{"true", true},
                                         {"false", false}, {"null", nullptr}}) {
      if (text_.substr(pos_, literal.size()) == literal) {
        pos_ += literal.size();
        out = value;
        return true;
      }
    }
    return false;
  }

  bool parse_object(nlohmann::json& out, std::size_t depth) {
    ++pos_;
    out = nlohmann::json::object();
    skip_space();
    // The empty object is settled before the loop. Inside it a key must follow a comma, so
    // `{"a":1,}` fails.
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] != '"') return false;
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      skip_space();
      nlohmann::json member;
      if (!parse_value(member, depth + 1)) return false;
      out[std::move(key)] = std::move(member);  // of duplicate keys the last one wins
      skip_space();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
      skip_space();
    }
  }

  bool parse_array(nlohmann::json& out, std::size_t depth) {
    ++pos_;
    out = nlohmann::json::array();
    skip_space();
    // As with objects, a closing bracket right after a comma is refused, here because
    // `parse_value` finds no value starting with it.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      nlohmann::json element;
      if (!parse_value(element, depth + 1)) return false;
      out.push_back(std::move(element));
      skip_space();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return false;
      ++pos_;
      skip_space();
    }
  }

  // True when any of the eight bytes is a quote, a backslash, a control character or non-ASCII.
  static bool word_needs_care(std::uint64_t word) {
    // XOR with a repeated character turns a matching byte into zero, which `has_zero` detects:
    // 0x00 minus 1 sets the high bit, while `~v` keeps bytes that were already high from counting.
    // Subtracting 0x20 sets the high bit of a control character. A borrow into the next byte
    // arises only when such a character is present, so it cannot cause a false alarm.
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto has_zero = [&](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    return has_zero(word ^ (ones * '"')) || has_zero(word ^ (ones * '\\')) || ((word - ones * 0x20) & highs) != 0 ||
           (word & highs) != 0;
  }

  bool parse_string(std::string& out) {
    ++pos_;
    // Start of the text not yet appended to `out`; a string without escapes is copied by a single
    // append.
    std::size_t run = pos_;
    for (;;) {
      while (pos_ + 8 <= text_.size()) {
        std::uint64_t word;
        // `memcpy` allows a load from an unaligned address.
        std::memcpy(&word, text_.data() + pos_, 8);
        // The word does not say which byte stopped it, so the steps below take one character and
        // then try whole words again. They also handle the last few bytes, where no full word is
        // left.
        if (word_needs_care(word)) break;
        pos_ += 8;
      }
      if (pos_ >= text_.size()) return false;
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        out.append(text_.substr(run, pos_ - run));
        ++pos_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte >= 0x80) {
        const std::size_t length = utf8_sequence(text_, pos_);
        if (length == 0) return false;
        pos_ += length;
        continue;
      }
      if (byte != '\\') {
        ++pos_;
        continue;
      }
      out.append(text_.substr(run, pos_ - run));
      if (pos_ + 1 >= text_.size()) return false;
      const char escape = text_[pos_ + 1];
      pos_ += 2;
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        // Valid JSON, though the canonical check refuses it because the serialiser writes a plain
        // slash.
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t code = 0;
          if (!read_hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return false;
      }
      // The next run starts after the escape, whose decoded value is already in `out`.
      run = pos_;
    }
  }

  // Shifts four digits into `code`, which the caller must set to 0 first. Upper-case digits are
  // accepted too.
  bool read_hex4(std::uint32_t& code) {
    if (pos_ + 4 > text_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') code |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') code |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') code |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Splits the code point into groups of six bits behind a lead byte: 0x20AC becomes E2 82 AC.
  // Surrogates must be combined or refused beforehand, as `parse_string` does.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool parse_number(nlohmann::json& out) {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
    // A leading 0 ends the integer part, so "012" leaves "12" behind and the caller fails on it.
    if (text_[pos_] == '0') ++pos_;
    else while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const bool integer = pos_ >= text_.size() || (text_[pos_] != '.' && text_[pos_] != 'e' && text_[pos_] != 'E');
    if (integer) {
      const std::string_view token = text_.substr(start, pos_ - start);
      if (token.front() == '-') {
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        // An integer outside the 64-bit range fails the parse instead of being rounded to floating
        // point. Negative numbers are stored as signed and the others as unsigned.
        if (ec != std::errc() || end != token.data() + token.size()) return false;
        out = value;
      } else {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (ec != std::errc() || end != token.data() + token.size()) return false;
        out = value;
      }
      return true;
    }
    // Fractions and exponents are rare in what the page sends: the full parser reads them.
    while (pos_ < text_.size() && std::string_view("0123456789.eE+-").find(text_[pos_]) != std::string_view::npos) ++pos_;
    // The loop above gathers characters loosely, so something like 1.2.3 gets this far; the full
    // parser rejects it and the discarded result is not a float.
    auto parsed = nlohmann::json::parse(text_.substr(start, pos_ - start), nullptr, false);
    if (!parsed.is_number_float()) return false;
    out = std::move(parsed);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<nlohmann::json> parse_json_fast(std::string_view text) { return FastParser(text).parse(); }

namespace {

// Writes one UTF-16 unit, so `unit` must fit in 16 bits; higher bits would be lost.
void append_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, sizeof escape);
}

// The code point of the well-formed sequence of `length` bytes at `text[i]`.
std::uint32_t code_point(std::string_view text, std::size_t i, std::size_t length) {
  // Indexed by sequence length, 1 to 4; each mask strips the length marker from the lead byte.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t point = static_cast<unsigned char>(text[i]) & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  return point;
}

// Where the next byte at or after `from` that is not ASCII is; `text.size()` when there is none.
// A machine word at a time: answers are mostly ASCII (data URLs, ids, numbers).
std::size_t next_non_ascii(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (std::uint64_t word; i + sizeof word <= text.size(); i += sizeof word) {
    std::memcpy(&word, text.data() + i, sizeof word);
    // Leaves `i` at the start of this word; the byte loop below finds the exact place.
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

// Expects JSON text, where non-ASCII characters stand inside strings and an escape means the same
// as the character. Text that is already ASCII is moved back out without a copy.
std::string ascii_json_text(std::string text) {
  std::size_t i = next_non_ascii(text, 0);
  if (i == text.size()) return text;
  std::string out;
  // A first guess at the growth, not a bound: a two-byte character becomes six bytes, and the
  // string grows further if needed.
  out.reserve(text.size() + text.size() / 4);
  out.append(text, 0, i);
  while (i < text.size()) {
    const std::size_t length = utf8_sequence(text, i);
    if (length == 0) {
      // Steps over a single byte, so a run of ill-formed bytes can yield several replacement
      // characters.
      append_escape(out, 0xFFFD);
      ++i;
    } else if (const std::uint32_t point = code_point(text, i, length); point < 0x10000) {
      append_escape(out, point);
      i += length;
    } else {
      // Beyond 0xFFFF a JSON escape needs a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
      // upper bits give d83d and lower ten bits de00.
      append_escape(out, 0xD800 + ((point - 0x10000) >> 10));
      append_escape(out, 0xDC00 + ((point - 0x10000) & 0x3FF));
      i += length;
    }
    const std::size_t next = next_non_ascii(text, i);
    out.append(text, i, next - i);
    i = next;
  }
  return out;
}

}  // namespace brushloom
