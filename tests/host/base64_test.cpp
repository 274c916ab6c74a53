/*
 * Checks the store's base64 codec from both directions. Encoding is compared with fixed vectors
 * and with libcrypto's output for random bytes, and decoding has to give the original bytes back.
 * A table of malformed texts then fixes the error kind, offset and symbol that callers see, and
 * the last test covers the mode that skips white space. The random inputs come from generators
 * with fixed seeds, so a failing case comes back on the next run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "store/base64.hpp"

namespace base64 = brushloom::base64;
using Kind = base64::DecodeError::Kind;

namespace {

// Keeps the low eight bits of each draw, so every byte value can occur, NUL included. The
// generator is taken by reference and moves on, so successive calls give different bytes.
std::string random_bytes(std::mt19937& rng, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// libcrypto's encoder, as an independent reference.
std::string reference_encode(const std::string& bytes) {
  // Four symbols per started group of three bytes, plus one byte for the NUL that EVP_EncodeBlock
  // appends. For 4 bytes that is 4 * 2 + 1 = 9, and the call returns 8. Without the extra byte it
  // would write past the end of the string.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off; otherwise the comparison with our
  // encoder would fail at every size.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Base64, Rfc4648TestVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // Lengths 0 to 6 meet each remainder modulo 3 twice or more, and so each padding form: none, one
  // or two signs.
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(plain), encoded);
    auto decoded = base64::decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

// ASSERT rather than EXPECT stops at the first bad size, which is then the shortest failing input.
TEST(Base64, RoundTripsEveryLengthAndMatchesLibcrypto) {
  std::mt19937 rng(20240611);
  for (std::size_t size = 0; size < 700; ++size) {
    const std::string bytes = random_bytes(rng, size);
    const std::string encoded = base64::encode(bytes);
    ASSERT_EQ(encoded, reference_encode(bytes)) << size;
    ASSERT_EQ(encoded.size(), base64::encoded_length(size));
    auto decoded = base64::decode(encoded);
    ASSERT_TRUE(decoded.ok()) << size << " " << decoded.error().message();
    ASSERT_EQ(*decoded, bytes);
  }
}

// For InvalidPadding and InvalidLength the offset is the input's full length and symbol is 0. For
// the other kinds they give the position and value of the offending byte.
struct Rejected {
  std::string input;
  Kind kind;
  std::size_t offset;
  unsigned char symbol;
};

// A last symbol may carry only zero bits beyond the final whole byte. In "Zh==" the h is 33,
// binary 100001, and only its top two bits belong to the byte, so the trailing 1 is stray; g,
// 100000, is the accepted spelling. In "Zm9=" the 9 is 61, binary 111101, whose two low bits
// should be zero as in 8, 111100.
TEST(Base64, RejectsEverythingButTheCanonicalPaddedForm) {
  const Rejected cases[] = {
      {"Zg", Kind::InvalidPadding, 2, 0},            // padding left out
      {"Zm8", Kind::InvalidPadding, 3, 0},
      {"Zg=", Kind::InvalidPadding, 3, 0},           // padding cut short
      {"Zg===", Kind::InvalidPadding, 5, 0},         // too much padding
      {"Zm9v=", Kind::InvalidPadding, 5, 0},
      {"Zm9v====", Kind::InvalidPadding, 8, 0},
      {"Z", Kind::InvalidLength, 1, 0},              // one symbol carries no byte
      {"Zm9vY===", Kind::InvalidLength, 8, 0},
      {"Zh==", Kind::InvalidLastSymbol, 1, 'h'},     // stray bits in the last symbol
      {"Zm9=", Kind::InvalidLastSymbol, 2, '9'},
      {"Zm9vYmF=", Kind::InvalidLastSymbol, 6, 'F'},
      {"Zg==Zg==", Kind::InvalidSymbol, 2, '='},     // data after padding
      {"Zm9vZg=a", Kind::InvalidSymbol, 6, '='},
      {"=Zm9", Kind::InvalidSymbol, 0, '='},
      {"Zm9v!", Kind::InvalidSymbol, 4, '!'},
      {"Zm-_", Kind::InvalidSymbol, 2, '-'},         // URL-safe alphabet
      {"Zm9 v", Kind::InvalidSymbol, 3, ' '},        // white space only where asked to skip it
      {std::string("Zm9\0v", 5), Kind::InvalidSymbol, 3, 0},
      {"Zm9vYmFyYmF6\xC3\xA9", Kind::InvalidSymbol, 12, 0xC3},
  };
  for (const Rejected& c : cases) {
    auto decoded = base64::decode(c.input);
    ASSERT_FALSE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.input << ": " << decoded.error().message();
    EXPECT_EQ(decoded.error().offset, c.offset) << c.input;
    EXPECT_EQ(decoded.error().symbol, c.symbol) << c.input;
  }
  // Symbols are printed as decimal byte values, '!' being 33 and 'h' 104. The padding and length
  // messages carry no offset, although the error object does.
  EXPECT_EQ(base64::decode("Zm9v!").error().message(), "Invalid symbol 33, offset 4.");
  EXPECT_EQ(base64::decode("Zh==").error().message(), "Invalid last symbol 104, offset 1.");
  EXPECT_EQ(base64::decode("Zg").error().message(), "Invalid padding");
  EXPECT_EQ(base64::decode("Z").error().message(), "Invalid input length.");
}

TEST(Base64, SkipsUnicodeWhiteSpaceAnywhereAndNothingElse) {
  const std::string blanks[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  // 32 bytes encode to 44 symbols, the last of them one padding sign, so the blanks also land just
  // before and just after the padding.
  const std::string plain = "any carnal pleasure, twenty-four";
  const std::string encoded = base64::encode(plain);
  for (const std::string& blank : blanks) {
    // Before, inside and after every symbol, so that both the bulk path and the symbol-by-symbol
    // path meet it.
    for (std::size_t at = 0; at <= encoded.size(); ++at) {
      const std::string spaced = encoded.substr(0, at) + blank + encoded.substr(at);
      auto decoded = base64::decode(spaced, base64::Whitespace::Skip);
      ASSERT_TRUE(decoded.ok()) << at << " " << decoded.error().message();
      ASSERT_EQ(*decoded, plain);
      // Skipping has to be asked for: the same text fails under the default mode.
      EXPECT_FALSE(base64::decode(spaced).ok());
    }
  }
  // Look-alikes that are not white space: zero-width space, Mongolian vowel separator, the
  // ASCII separators, and cut-off white-space sequences.
  const std::string others[] = {"\xE2\x80\x8B", "\xE1\xA0\x8E", "\x1C", "\x1F", "\xC2", "\xE2\x80", "\xE3\x80"};
  // Each one is tried between two groups and at the very end, where a cut-off sequence has no
  // further bytes to look at.
  for (const std::string& other : others) {
    EXPECT_FALSE(base64::decode("Zm9v" + other + "YmFy", base64::Whitespace::Skip).ok());
    EXPECT_FALSE(base64::decode("Zm9vYmFy" + other, base64::Whitespace::Skip).ok());
  }
  // Offsets count symbols, not the white space before them.
  auto bad = base64::decode("Zm9v\r\n  Ym!y", base64::Whitespace::Skip);
  // Z, m, 9, v, Y and m are symbols 0 to 5, so the '!' is 6, though its byte index is 10.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().offset, 6u);
  // Line-wrapped output of a MIME encoder.
  std::mt19937 rng(3);
  const std::string bytes = random_bytes(rng, 10000);
  std::string wrapped;
  const std::string flat = base64::encode(bytes);
  // 76 is a multiple of 4, so the breaks fall between groups. The 13336 symbols make 175 full
  // lines and one of 36, which substr shortens by itself.
  for (std::size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + "\r\n";
  auto decoded = base64::decode(wrapped, base64::Whitespace::Skip);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, bytes);
}

}  // namespace
