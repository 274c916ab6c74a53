// Random tables of data URLs and ids, checked against the properties the fuzz target checks.
#include <gtest/gtest.h>

#include <random>

#include "images_fuzz_target.hpp"
#include "store/base64.hpp"
#include "store/images.hpp"

using namespace std::string_literals;

namespace {

// Valid headers stand beside near misses, so that both outcomes of the header check come up often.
const std::string kHeaders[] = {
    "data:image/png;base64", "data:image/jpeg;base64", "data:image/jpg;base64", "data:image/gif;base64",
    "data:image/webp;base64", "data:IMAGE/WEBP;base64", "data:image/svg+xml;base64", "data:;base64",
    "data:image/png;BASE64", "DATA:image/png;base64", "data:image/png", "data:image/png;base64;base64",
    "data:image/pngx;base64", "data:image/p\xC3\xA9ng;base64", "",
};
const std::string kBlanks[] = {" ", "\n", "\r\n", "\t", "\v", "\f", "\xC2\xA0", "\xC2\x85", "\xE2\x80\x83",
                               "\xE2\x80\xA8", "\xE3\x80\x80", "\xE1\x9A\x80", "\xE2\x81\x9F"};
// The s suffix keeps the NUL as a one-character string; a plain "\0" would convert to an empty
// one.
const std::string kNoise[] = {"=", "==", ",", "-", "_", "\x1C", "\xE2\x80\x8B", "\xC2", "\xFF", "\0"s, "A", "/", "+"};

// Starts from a well-formed URL and damages it lightly, with at most three edits to the payload,
// so that a good share stays valid.
std::string random_data_url(std::mt19937& rng) {
  const auto pick = [&](const auto& list) -> const std::string& { return list[rng() % std::size(list)]; };
  std::string header = pick(kHeaders);
  for (char& c : header) {
    // A capital inside the type leaves the header valid, while one in "data" or "base64" spoils
    // it.
    if (rng() % 16 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string bytes(rng() % 40, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  std::string payload = brushloom::base64::encode(bytes);
  const int edits = static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size, so an insertion can append; erasing and overwriting clamp
    // it to the last character.
    const std::size_t at = payload.empty() ? 0 : rng() % (payload.size() + 1);
    switch (rng() % 6) {
      case 0: case 1: payload.insert(at, pick(kBlanks)); break;          // white space: still valid
      case 2: payload.insert(at, pick(kNoise)); break;
      case 3: if (!payload.empty()) payload.erase(std::min(at, payload.size() - 1), 1); break;
      case 4: if (!payload.empty()) payload[std::min(at, payload.size() - 1)] = static_cast<char>(rng()); break;
      case 5: while (!payload.empty() && payload.back() == '=') payload.pop_back(); break;
    }
  }
  // About one URL in 32 lacks the comma between header and payload.
  return header + (rng() % 32 ? "," : "") + payload;
}

std::string random_text(std::mt19937& rng) {
  static const std::string pieces[] = {"a", "Z", "7", "_", "-", ".", "..", "/", "\\", " ", "#", ":", "\0"s, "\xC3\xA9",
                                       "\xE5\x9B\xBE", "\xF0\x9F\x96\xBC", "\xFF", "\xC3", "\xED\xA0\x80", "~", "%2e"};
  std::string text;
  const int n = static_cast<int>(rng() % 24);
  for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
  return text;
}

TEST(ImagesRandomTable, DataUrlParserAcceptsExactlyTheCanonicalForms) {
  // A fixed seed repeats the same table on each run, so a failure can be reproduced.
  std::mt19937 rng(424242);
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string url = random_data_url(rng);
    const auto violation = brushloom::testing::data_url_violation(url);
    ASSERT_FALSE(violation) << *violation << " for " << testing::PrintToString(url);
    accepted += brushloom::parse_image_data_url(url).ok();
  }
  // Keeps the test from passing emptily: a parser and a reference that both refused everything
  // would agree on each round.
  EXPECT_GT(accepted, 1000);
}

TEST(ImagesRandomTable, SafeTokensNeverLeaveTheFolder) {
  std::mt19937 rng(77);
  for (int i = 0; i < 200000; ++i) {
    const std::string text = random_text(rng);
    // The range 0 to 19 includes 0, where the token has to be the fallback.
    const std::size_t max = rng() % 20;
    const auto violation = brushloom::testing::safe_token_violation(text, max);
    ASSERT_FALSE(violation) << *violation << " for " << testing::PrintToString(text) << " max " << max;
  }
}

}  // namespace
