/*
 * Checks the canonical-JSON validator, the nesting check, the fast parser and the ASCII rewriter,
 * with nlohmann::json as the reference for what a text means and how it is written. Tables of
 * fixed inputs pin down single rules, then mutate() turns a valid seed into 50000 near-valid texts
 * for comparison with the reference. The generators have fixed seeds, so a failing round repeats
 * on the next run. Both random comparisons are one-sided: declining a valid text is tolerated,
 * accepting one with a different result is not.
 */
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "store/json_text.hpp"

using brushloom::ascii_json_text;
using brushloom::is_canonical_json;
using nlohmann::json;

namespace {

// One to three random single-character insertions, deletions or replacements.
std::string mutate(const std::string& seed, const std::string& alphabet, std::mt19937& rng) {
  std::string text = seed;
  // The remainder is 0 to 2, so a text gets one to three edits.
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size, which lets an insertion append. Erasing or replacing there
    // does nothing, so a mutant can equal its seed. The + 1 also keeps the divisor above zero once
    // a text is empty.
    const std::size_t pos = rng() % (text.size() + 1);
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0: text.insert(pos, 1, c); break;
      case 1: if (pos < text.size()) text.erase(pos, 1); break;
      default: if (pos < text.size()) text[pos] = c; break;
    }
  }
  return text;
}

// Canonical means byte for byte what dump() would write, so a text can be valid JSON and still be
// rejected for its key order, spacing, escapes or number form.
TEST(CanonicalJson, AcceptsExactlyWhatTheSerialiserWrites) {
  struct Case {
    std::string text;
    bool canonical;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":"x"})", true},
      {"{}", true},
      {"[]", true},
      {"0", true},
      {"-12", true},
      {R"("中文 ✓ \"quoted\" back\\slash \n\t\u0001\u001f")", true},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {"1.5", true},
      {"170.0", true},
      {R"({"b":1,"a":2})", false},            // unsorted
      {R"({"a":1,"a":2})", false},            // duplicate key
      {R"({"a": 1})", false},                 // white space
      {" {}", false},
      {"{} ", false},
      {R"("\/")", false},                     // needless escape
      {R"("\u00e9")", false},                 // escaped non-control character
      {R"("\u000A")", false},                 // upper-case hex
      {R"("\u000a")", false},                 // control character with a short form
      {"\"\x01\"", false},                    // raw control character
      {"\"\xC3\x28\"", false},                // invalid UTF-8
      {"\"\xED\xA0\x80\"", false},            // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false},        // beyond U+10FFFF
      {"\"\xC0\xAF\"", false},                // overlong
      {"-0", false},
      {"1.50", false},
      {"1.7e2", false},
      {"18446744073709551616", false},        // beyond 64 bits: read back as floating point
      {"-9223372036854775809", false},
      {"01", false},
      {"[1,]", false},
      {"[1", false},
      {R"({"a"})", false},
      {"tru", false},
      {"", false},
      {"[][]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_canonical_json(c.text), c.canonical) << c.text;
  }
}

// Comparing the raw text would fail the first check: an escaped tab starts with a backslash
// (0x5c), which sorts after "A" (0x41), while the decoded 0x09 sorts before it.
TEST(CanonicalJson, KeysWithEscapesAreOrderedByTheirDecodedValue) {
  // "\t" (0x09) sorts before "a"; "\\" (0x5c) sorts before "a" as well but after "A".
  EXPECT_TRUE(is_canonical_json(R"({"\t":1,"A":2,"\\":3,"a":4})"));
  EXPECT_FALSE(is_canonical_json(R"({"a":1,"\\":2})"));
  // Bytes above 0x7f compare as unsigned, like std::string.
  EXPECT_TRUE(is_canonical_json(R"({"z":1,"é":2})"));
}

TEST(CanonicalJson, DeepNestingIsHandledWithoutRecursion) {
  // The brackets balance, so only the depth can cause the refusal. Code that called itself once
  // per bracket would need 100000 stack frames here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(is_canonical_json(deep));  // beyond the depth we pass through as is
  EXPECT_TRUE(brushloom::json_nesting_exceeds(deep, 512));
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_FALSE(brushloom::json_nesting_exceeds(R"({"a":"[[[[[[","b":[[1]]})", 3));
  // Real depth is 2. If the escaped quote ended the string, the four brackets after it would count
  // too and pass the limit of 3.
  EXPECT_FALSE(brushloom::json_nesting_exceeds(R"({"a":"\"[[[[","b":[1]})", 3));
  // One object and three arrays make depth 4, one over the limit. The object with two arrays above
  // is depth 3 and passes, so the limit itself is allowed.
  EXPECT_TRUE(brushloom::json_nesting_exceeds(R"({"b":[[[1]]]})", 3));
}

// Whatever the validator accepts must be exactly what parsing and writing back gives.
TEST(CanonicalJson, RandomMutationsNeverPassWhenTheyWouldChange) {
  const std::string seed = R"({"a":[1,-2,3.25,"x\ny",{"k":null,"l":true}],"b":"中文","c":{}})";
  ASSERT_TRUE(is_canonical_json(seed));
  // JSON punctuation, digits, the letters of the literals, a control byte and the two bytes of "é"
  // keep mutants close to the grammar's edges.
  const std::string alphabet = "{}[]\",:.-+eE0123456789 \\/untrfalsbxyz\x01\xC3\xA9";
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int round = 0; round < 50000; ++round) {
    const std::string text = mutate(seed, alphabet, rng);
    if (!is_canonical_json(text)) continue;
    ++accepted;
    // The false turns exceptions off: a failed parse comes back as a discarded value.
    const json parsed = json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    ASSERT_EQ(parsed.dump(), text);
  }
  // Without this, a validator that rejects everything would pass, because rejected mutants are
  // skipped.
  EXPECT_GT(accepted, 100);
}

// The fast parser must agree with the full parser wherever it answers, and decline wherever
// the full parser fails.
TEST(FastJsonParse, AgreesWithTheFullParser) {
  const std::string cases[] = {
      R"({"a":1,"b":[true,false,null],"c":"x"})",
      " { \"a\" : [ 1 , -2 , 3.25e1 , \"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\" ] } \n",
      R"({"dup":1,"dup":2})",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "-0",
      "0.5", "1e400", "1E2", "-1.5e-3",
      "\"中文 ✓\"", "\"\xC3\x28\"", "\"\xED\xA0\x80\"", "\"\\ud800\"", "\"\\udc00\\ud800\"", "\"\\ud800\\u0041\"",
      "01", "1.", ".5", "-", "+1", "[1,]", "{\"a\":}", "{,}", "[", "\"open", "tru", "nul", "\"\x01\"", "", " ",
      "[1 2]", "{\"a\" 1}", "\"\\x\"", "\"\\u12G4\"", "[] x", "{}{}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto full = json::parse(text, nullptr, false);
    const auto fast = brushloom::parse_json_fast(text);
    // A valid text that the fast parser declines matches neither branch, since an empty answer is
    // permitted there.
    if (full.is_discarded()) {
      EXPECT_FALSE(fast.has_value());
    } else if (fast) {
      EXPECT_EQ(*fast, full);
      // Equality treats the integer 100 and the float 100.0 as the same value; the written forms
      // differ. For "1E2" only this line would notice the wrong number type.
      EXPECT_EQ(fast->dump(), full.dump());
    }
  }
  // The common forms must take the fast path.
  for (const char* text : {R"({"request":{"dataUrl":"data:image/png;base64,AAAA","index":3,"source":"upload"}})",
                           R"({"key":"settings","value":{"n":-1,"list":[1,2],"s":"é\n"}})"}) {
    // An empty answer passes the loop above, so these two texts prove that the fast path is taken
    // at all.
    EXPECT_TRUE(brushloom::parse_json_fast(text).has_value()) << text;
  }
}

TEST(FastJsonParse, RandomMutationsAgreeWithTheFullParser) {
  const std::string seed = R"({"a":[1,-2,3.25,"x\ny\u00e9",{"k":null,"l":true}],"b":"中文","c":{},"d":"long ascii run here"})";
  // 0xED is added because encoded surrogates begin with it.
  const std::string alphabet = "{}[]\",:.-+eE0123456789 \\/untrfalsbxyz\x01\xC3\xA9\xED";
  std::mt19937 rng(99);
  for (int round = 0; round < 50000; ++round) {
    const std::string text = mutate(seed, alphabet, rng);
    const auto full = json::parse(text, nullptr, false);
    const auto fast = brushloom::parse_json_fast(text);
    if (full.is_discarded()) {
      ASSERT_FALSE(fast.has_value()) << text;
    } else if (fast) {
      ASSERT_EQ(fast->dump(), full.dump()) << text;
    }
  }
}

TEST(FastJsonParse, LongStringsAtEveryAlignment) {
  // The special byte lands at offsets 0 to 19 and the closing quote moves with the length, so a
  // scan working in blocks of 8 or 16 bytes would meet them at different places.
  for (std::size_t length = 0; length < 40; ++length) {
    for (const char special : {'a', '"', '\\', '\x01', '\xC3'}) {
      std::string body(length, 'x');
      // An empty body has no byte to replace. With length 2 the backslash comes last and escapes
      // the closing quote, which leaves the string open.
      if (length > 0) body[length / 2] = special;
      const std::string text = "[\"" + body + "\"]";
      const auto full = json::parse(text, nullptr, false);
      const auto fast = brushloom::parse_json_fast(text);
      SCOPED_TRACE(text);
      if (full.is_discarded()) {
        EXPECT_FALSE(fast.has_value());
      } else if (fast) {
        EXPECT_EQ(*fast, full);
      }
      if (special == 'a') {
        EXPECT_TRUE(fast.has_value());
      }
    }
  }
}

}  // namespace

TEST(AsciiJsonText, EscapesEveryNonAsciiCharacterAndMeansTheSame) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ASCII stays as it is", R"({"a":"b\n","n":[1,2]})", R"({"a":"b\n","n":[1,2]})"},
      {"two and three bytes", "{\"name\":\"caf\xC3\xA9 \xE9\xBB\x98\xE8\xAE\xA4\"}", R"({"name":"caf\u00e9 \u9ed8\u8ba4"})"},
      {"four bytes become a surrogate pair", "[\"\xF0\x9F\x8E\xA8\"]", R"(["\ud83c\udfa8"])"},
      {"an invalid byte becomes U+FFFD", "[\"a\xFF" "b\"]", R"(["a\ufffdb"])"},
      {"a cut sequence at the end", "[\"\xE9\xBB", "[\"\\ufffd\\ufffd"},
      {"an encoded surrogate is not a character", "[\"\xED\xA0\x80\"]", R"(["\ufffd\ufffd\ufffd"])"},
  };
  for (const Case& c : cases) {
    const std::string ascii = ascii_json_text(c.text);
    EXPECT_EQ(ascii, c.expected) << c.name;
    // Where plain char is signed, bytes from 0x80 up are negative and would pass the comparison
    // without the cast.
    for (const char ch : ascii) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << c.name;
  }
  // Valid documents parse to the same value after the rewrite.
  const nlohmann::json value = {{"prompt", "\xE4\xB8\x80\xE5\x8F\xAA\xE7\x8C\xAB \xF0\x9F\x90\x88 \"q\""},
                                {"list", {"\xC3\xA9", 1, nullptr}}};
  EXPECT_EQ(nlohmann::json::parse(ascii_json_text(value.dump())), value);
}

TEST(AsciiJsonText, HandsBackAsciiTextInItsOwnBuffer) {
  // The whole history is tens of megabytes: text that needs no rewrite must not be copied.
  std::string text = "[\"" + std::string(1 << 20, 'a') + "\"]";
  // The address is taken before the move. The text must be long, because a short string may live
  // inside the string object and change address when moved.
  const char* buffer = text.data();
  const std::string ascii = ascii_json_text(std::move(text));
  EXPECT_EQ(ascii.data(), buffer);
  EXPECT_EQ(ascii.size(), (1u << 20) + 4);
}

