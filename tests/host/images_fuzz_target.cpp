/*
 * Judges the two image-input parsers by recomputing what they should answer and returning the
 * first disagreement as text, or nullopt when there is none. For a data URL the header is
 * classified by hand, the payload is stripped of white space and decoded through libcrypto, and
 * the outcome is compared with the parser's error kind, bytes, type and extension. For a token the
 * result is checked for length, alphabet, staying in its folder and coming from the input. With
 * BRUSHLOOM_LIBFUZZER defined, an entry point sends fuzzer input to one of the two checks and
 * aborts on a violation.
 */
#include "images_fuzz_target.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "store/base64.hpp"
#include "store/images.hpp"

namespace brushloom::testing {
namespace {

// Unicode White_Space, by code point.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes white space, decoding UTF-8 independently of the code under test. Ill-formed bytes
// are kept as they are (they can never be white space).
std::string strip_white_space(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t c = b0 < 0x80 ? b0 : 0xFFFD;  // a byte outside a sequence is no character at all
    std::size_t n = 1;
    const auto cont = [&](std::size_t k) { return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80; };
    // Starting at 0xC2 leaves out the overlong leads 0xC0 and 0xC1. C2 A0 gives 0x02 << 6 | 0x20 =
    // 0xA0, a no-break space, so both bytes are dropped.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
      c = (b0 & 0x1F) << 6 | (text[i + 1] & 0x3F), n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
      // There is no four-byte case: the white space code points all fit in three bytes, so longer
      // sequences are copied one byte at a time.
      c = (b0 & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F), n = 3;
      if (c < 0x800) c = 0xFFFD;  // overlong: not white space
    }
    if (!is_white_space(c)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// libcrypto's lenient block decoder, made strict by requiring that re-encoding gives back the
// very same text.
std::optional<std::string> reference_decode(const std::string& text) {
  // Empty text passes and decodes to an empty string, so an empty payload counts as valid.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts three bytes for four characters, padding included: "YWI=" gives 3, and
  // its one '=' brings the size down to 2.
  if (text.size() >= 1 && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  // The size is unsigned, so a decrement below zero wraps to a huge value; this stops it before
  // the resize.
  if (size > static_cast<std::size_t>(n)) return std::nullopt;
  out.resize(size);
  // "YWJ=" decodes to "ab", which encodes back as "YWI=", so its leftover bits get it refused
  // here.
  if (base64::encode(out) != text) return std::nullopt;
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> data_url_violation(std::string_view input) {
  auto parsed = parse_image_data_url(input);

  const std::size_t comma = input.find(',');
  bool header_ok = false;
  std::string type;
  if (comma != std::string_view::npos) {
    const std::string_view header = input.substr(0, comma);
    // The two fixed parts take 5 + 7 = 12 characters, so a longer header has a non-empty type
    // between them. "data:image/png;base64" has 21, and substr(5, 9) cuts out "image/png".
    if (header.size() > 12 && header.starts_with("data:") && header.ends_with(";base64")) {
      type = ascii_lower(header.substr(5, header.size() - 12));
      header_ok = type == "image/png" || type == "image/jpeg" || type == "image/jpg" || type == "image/gif" ||
                  type == "image/webp";
    }
  }
  if (!header_ok) {
    if (parsed.ok()) return "accepted a bad header";
    if (parsed.error().kind != ImageError::Kind::UnsupportedDataUrl) return "bad header gave " + parsed.error().text();
    return std::nullopt;
  }
  const auto expected = reference_decode(strip_white_space(input.substr(comma + 1)));
  if (!expected) {
    if (parsed.ok()) return "accepted a non-canonical payload";
    if (parsed.error().kind != ImageError::Kind::Base64) return "bad payload gave " + parsed.error().text();
    // Just the start of the message is compared; exact symbols and offsets are left to the example
    // tests.
    if (!parsed.error().text().starts_with("base64 error: Invalid ")) return "odd message " + parsed.error().text();
    return std::nullopt;
  }
  if (!parsed.ok()) return "refused a valid data URL: " + parsed.error().text();
  if (parsed->bytes != *expected) return "decoded other bytes";
  if (parsed->mime_type != type) return "recorded type " + parsed->mime_type;
  const std::string_view extension = type == "image/png" ? "png" : type == "image/gif" ? "gif" : type == "image/webp" ? "webp" : "jpg";
  if (parsed->extension != extension) return "extension " + std::string(parsed->extension);
  return std::nullopt;
}

std::optional<std::string> safe_token_violation(std::string_view text, std::size_t max_length) {
  const std::string token = safe_token(text, "fallback", max_length);
  // The fallback passes unchecked. It is also the one acceptable answer for a max_length of 0,
  // since no non-empty token fits.
  if (token == "fallback") return std::nullopt;
  if (token.empty() || token.size() > max_length) return "length " + std::to_string(token.size());
  if (token.front() == '-') return "leading hyphen in " + token;
  for (char c : token) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return "character " + std::to_string(static_cast<unsigned char>(c)) + " in token";
  }
  const std::filesystem::path folder = "/images";
  const std::filesystem::path file = folder / (token + ".png");
  // A separator in the token would move the parent: "a/b" would give "/images/a".
  if (file.parent_path() != folder || file.filename() != token + ".png") return "token leaves the folder: " + token;
  // The kept characters are the input's own letters, digits and underscores, in order.
  std::string kept;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') kept.push_back(c);
  }
  std::string letters;
  for (char c : token) {
    if (c != '-') letters.push_back(c);
  }
  // A prefix is enough because the token may be cut to max_length. "Job #7" keeps "Job7", and the
  // token "Job--7" without hyphens is "Job7" too.
  if (!kept.starts_with(letters)) return "token " + token + " is not drawn from the input";
  return std::nullopt;
}

}  // namespace brushloom::testing

#ifdef BRUSHLOOM_LIBFUZZER
// First byte: which parser and the token length; the rest: the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bit 0 picks the check and the top five bits give a length of 0 to 31: 0x65 is odd and 0x65 >>
  // 3 is 12, so it tests tokens of up to 12 characters.
  const auto violation = (data[0] & 1) ? brushloom::testing::safe_token_violation(input, data[0] >> 3)
                                       : brushloom::testing::data_url_violation(input);
  if (violation) {
    std::fprintf(stderr, "violation: %s\n", violation->c_str());
    std::abort();
  }
  return 0;
}
#endif
