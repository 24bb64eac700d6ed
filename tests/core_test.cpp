// Shared core: hex, digest text, trimming, canonical text and strict Ed25519.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/background_sha256.hpp"
#include "core/canonical.hpp"
#include "core/ed25519.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "core/version.hpp"

namespace kelo {
namespace {

// KELO_TRY yields the value of a success and returns a failure at once:
// nothing after a failed step runs.
std::expected<std::unique_ptr<int>, std::string> step(bool ok, int value, std::vector<int>& ran) {
  ran.push_back(value);
  if (!ok) return std::unexpected("step " + std::to_string(value) + " failed");
  return std::make_unique<int>(value);
}
std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("check failed"));
  return {};
}
std::expected<int, std::string> steps(bool first, bool second, bool checked, std::vector<int>& ran) {
  std::unique_ptr<int> a = KELO_TRY(step(first, 1, ran));  // a move-only value
  KELO_TRY(check(checked));
  const int b = *KELO_TRY(step(second, 2, ran));
  return *a + b;
}

TEST(Try, YieldsTheValueOrReturnsTheFirstError) {
  struct Row {
    bool first, second, checked;
    std::expected<int, std::string> result;
    std::vector<int> ran;
  };
  const std::vector<Row> rows = {
      {true, true, true, 3, {1, 2}},
      {false, true, true, std::unexpected("step 1 failed"), {1}},
      {true, true, false, std::unexpected("check failed"), {1}},
      {true, false, true, std::unexpected("step 2 failed"), {1, 2}},
  };
  for (const auto& row : rows) {
    std::vector<int> ran;
    EXPECT_EQ(steps(row.first, row.second, row.checked, ran), row.result);
    EXPECT_EQ(ran, row.ran);
  }
}

// Checks the core helpers through their results, mostly with tables that pair an input with the
// value or exact error text expected. The tests are independent of each other; only the Ed25519
// ones share a fixture, which gives each test the same key pair. Where a helper has two forms, one
// serves as the measure for the other: the background hasher must agree with sha256_hex over the
// same bytes, and the nesting check must explain what the strict parser refuses. The signature
// tests start from a valid signature or build one by hand, then expect strict verification to
// refuse it.
TEST(DecodeHex, Cases) {
  struct Row {
    std::string input;
    std::expected<std::vector<std::uint8_t>, std::string> want;
  };
  // White space at both ends, Unicode spaces included, is trimmed first. What remains gives the
  // format error when its length is odd or it holds non-ASCII bytes, even four of them as in "ab"
  // plus é. Text of even length with a character that is no hex digit gives the parse error. The
  // literal with 0a is split because a hex escape would otherwise swallow the digits after it.
  const std::vector<Row> rows = {
      {"", std::vector<std::uint8_t>{}},
      {"00ff7F", std::vector<std::uint8_t>{0x00, 0xff, 0x7f}},
      {" \t\nAb\r\n", std::vector<std::uint8_t>{0xab}},
      {"\xE3\x80\x80"
       "0a\xE2\x80\x83",
       std::vector<std::uint8_t>{0x0a}},  // ideographic space, em space
      {"abc", std::unexpected(std::string("hex 格式错误"))},
      {"ab\xC3\xA9", std::unexpected(std::string("hex 格式错误"))},
      {"zz", std::unexpected(std::string("hex 解析错误"))},
      {"a b ", std::unexpected(std::string("hex 格式错误"))},  // trimmed "a b" is odd
      {"a b0", std::unexpected(std::string("hex 解析错误"))},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decode_hex(row.input), row.want) << row.input;
  }
}

TEST(DigestText, ComparesIgnoringCaseAtEqualLength) {
  EXPECT_TRUE(digest_equal("ABCdef", "abcDEF"));
  EXPECT_FALSE(digest_equal("abc", "abcd"));
  // Comparing only up to the shorter length would call these equal.
  EXPECT_FALSE(digest_equal("", "a"));
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 split;
  split.update(std::string_view("a"));
  Sha256 copy = split;  // a copied state continues independently
  split.update(std::string_view("bc"));
  copy.update(std::string_view("bc"));
  EXPECT_EQ(split.finish_hex(), copy.finish_hex());
}

TEST(ToValidUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(to_valid_utf8("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
  // The literals are split because b is a hex digit and would be read as part of the escape before
  // it.
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Each byte of a bad sequence gets its own U+FFFD (EF BF BD): two bytes here give two, and the
  // three bytes of the surrogate below give three.
  EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// Bytes handed over in blocks of any fill give the digest of the whole,
// continued from the state the hasher started with.
TEST(ReleaseNumbers, OrderedNumericallyComponentByComponent) {
  using std::strong_ordering;
  struct Case {
    std::string_view a, b;
    strong_ordering order;
  };
  // Missing components count as zero and leading zeros are ignored, so 1.2 equals 1.2.0 and 01.2.5
  // equals 1.2.5.
  for (const Case& c : std::initializer_list<Case>{
           {"1.2.6", "1.2.5", strong_ordering::greater},
           {"1.2.10", "1.2.9", strong_ordering::greater},  // not text order
           {"1.10", "1.9.9", strong_ordering::greater},
           {"1.2.5", "1.2.5", strong_ordering::equal},
           {"1.2", "1.2.0", strong_ordering::equal},
           {"01.2.5", "1.2.5", strong_ordering::equal},
           {"1.2.4", "1.2.5", strong_ordering::less},
           {"0.9", "1", strong_ordering::less},
       }) {
    EXPECT_EQ(compare_release_numbers(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
  // Ten digits are refused although 1234567890 would fit in 32 bits, while the nine digits of
  // 999999999 pass below. Nine components are refused too, as are signs, spaces and empty
  // components.
  for (const std::string_view bad :
       {"", "1..2", ".1", "1.", "1.2.5-rc1", "v1.2", " 1.2", "1.-2", "+1", "1234567890", "1.2.3.4.5.6.7.8.9", "1,2"}) {
    EXPECT_FALSE(parse_release_number(bad)) << bad;
    // One bad side is enough to give no ordering at all, rather than less or equal.
    EXPECT_FALSE(compare_release_numbers(bad, "1.2.5")) << bad;
  }
  EXPECT_EQ(parse_release_number("999999999.0"), (std::vector<std::uint32_t>{999999999, 0}));
}

TEST(BackgroundSha256, DigestOfEveryHandedOverByte) {
  struct Row {
    std::string prefix;
    std::vector<std::size_t> fills;
  };
  const std::vector<Row> rows{
      {"", {}},
      {"", {0}},
      {"abc", {1}},
      {"", {BackgroundSha256::BLOCK_SIZE}},
      {"kept part", std::vector<std::size_t>(40, BackgroundSha256::BLOCK_SIZE)},
      {"", {3, BackgroundSha256::BLOCK_SIZE, 0, 17, BackgroundSha256::BLOCK_SIZE - 1, 5, 5, 5, 5, 5, 5}},
  };
  // A fixed start makes the bytes the same on every run. The value carries on from block to block
  // and row to row, so blocks differ and a lost, repeated or swapped one changes the digest.
  std::uint32_t seed = 7;
  for (const Row& row : rows) {
    Sha256 start;
    start.update(row.prefix);
    // The hasher takes over a state that has already absorbed the prefix, which is why the
    // expected text starts with it too.
    BackgroundSha256 hasher(std::move(start));
    std::string all = row.prefix;
    for (const std::size_t fill : row.fills) {
      const std::span<std::uint8_t> block = hasher.block();
      ASSERT_EQ(block.size(), BackgroundSha256::BLOCK_SIZE);
      for (std::size_t i = 0; i < fill; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition. The first step from 7 gives
        // 3429651764, whose top byte is 204; the top byte is used because the low bits of such a
        // generator repeat quickly.
        seed = seed * 1'103'515'245u + 12'345u;
        block[i] = static_cast<std::uint8_t>(seed >> 24);
      }
      // Copied before submit, since the block then belongs to the hasher and must not be read here
      // any more.
      all.append(reinterpret_cast<const char*>(block.data()), fill);
      hasher.submit(fill);
    }
    // finish hands back the running Sha256 state, not a digest, so finish_hex still has to close
    // it.
    EXPECT_EQ(hasher.finish().finish_hex(), sha256_hex(all)) << row.fills.size() << " blocks";
  }
  // Given up half-way (a failed download): the hasher stops without waiting
  // for anything more.
  BackgroundSha256 abandoned{Sha256()};
  // finish is never called, so the destructor at the end of the test has to end the work by
  // itself.
  for (std::size_t i = 0; i < 2 * BackgroundSha256::BLOCKS; ++i) {
    std::ranges::fill(abandoned.block(), std::uint8_t{1});
    abandoned.submit(BackgroundSha256::BLOCK_SIZE);
  }
}

TEST(CanonicalMessage, SortsByteWiseAndWritesValuesRaw) {
  auto data = nlohmann::json::parse(R"({"versions":"1.21.1,1.21.11","ok":"true","name":"N"})");
  EXPECT_EQ(canonical_message(data), "name=N&ok=true&versions=1.21.1,1.21.11");
  auto mixed = nlohmann::json::parse(R"({"b":"x=1&y","a":12,"ab":{"k":[1,true]},"B":null})");
  // Byte order puts B (0x42) before a (0x61), and a before ab. Strings are written without quotes
  // or escapes, so the = and & inside x=1&y stay; other values appear as compact JSON.
  EXPECT_EQ(canonical_message(mixed), R"(B=null&a=12&ab={"k":[1,true]}&b=x=1&y)");
  EXPECT_EQ(canonical_message(nlohmann::json::object()), "");
}

TEST(ParseJsonStrict, OneValueOnly) {
  EXPECT_TRUE(parse_json_strict(" {\"a\":1} \n"));
  EXPECT_FALSE(parse_json_strict("{\"a\":1} x"));
  EXPECT_FALSE(parse_json_strict("{\"a\":\"\xFF\"}"));
  // With a repeated key the last value wins.
  EXPECT_EQ((*parse_json_strict(R"({"a":"1","a":"2"})"))["a"], "2");
}

TEST(ParseJsonStrict, NestingIsBoundedBeforeParsing) {
  // Alternates arrays and objects so that both kinds count as levels: nested(3) is [{"k":[1]}].
  // The closing loop runs backwards to match each opener.
  auto nested = [](std::size_t levels, std::string inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
    text += inner;
    for (std::size_t i = levels; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
    return text;
  };
  struct Row {
    std::string text;
    bool within;  // nesting of at most MAX_JSON_NESTING
    bool parses;
  };
  // In the row with MAX_JSON_NESTING - 1, the inner text adds two levels, one too many. Its string
  // is an escaped backslash that ends at the next quote; a scan that took that quote as escaped
  // would miss the bracket after it.
  const std::vector<Row> rows = {
      {"1", true, true},
      {nested(MAX_JSON_NESTING), true, true},
      {nested(MAX_JSON_NESTING + 1), false, false},
      {nested(30'000), false, false},
      // Brackets inside strings, escaped quotes included, are text.
      {nested(MAX_JSON_NESTING, "\"" + std::string(100, '[') + "\""), true, true},
      {nested(MAX_JSON_NESTING, R"("\"[[[\\")"), true, true},
      {nested(MAX_JSON_NESTING - 1, R"(["\\",[]])"), false, false},
      // Closing brackets never make room for deeper ones.
      {"[]]]]]]" + nested(MAX_JSON_NESTING + 1), false, false},
      // Deep text cut short is refused before the parser runs.
      {std::string(100'000, '['), false, false},
  };
  for (const auto& row : rows) {
    // Tested apart from the parser, because an unclosed run of brackets is invalid JSON anyway and
    // its refusal alone would not show that depth was the cause.
    EXPECT_EQ(json_nesting_within(row.text), row.within) << row.text.substr(0, 80);
    EXPECT_EQ(parse_json_strict(row.text).has_value(), row.parses) << row.text.substr(0, 80);
  }
}

class Ed25519 : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> seed{};
  // Must stay below seed: members are initialised in the order of declaration, and the key is
  // derived from it.
  Ed25519KeyPair key = ed25519_keypair_from_seed(seed);
};

TEST_F(Ed25519, SignedMessageVerifiesAndAltersFail) {
  const auto sig = ed25519_sign(key, "name=N&ok=true");
  EXPECT_TRUE(ed25519_verify_strict(key.public_key, sig, "name=N&ok=true"));
  EXPECT_FALSE(ed25519_verify_strict(key.public_key, sig, "name=N&ok=True"));
  EXPECT_FALSE(ed25519_verify_strict(key.public_key, std::span(sig).first(63), "name=N&ok=true"));
}

TEST_F(Ed25519, NonCanonicalScalarIsRejected) {
  // S + L (the group order) verifies under the plain equation but is not canonical.
  auto sig = ed25519_sign(key, "m");
  // Least significant byte first, the same order in which a signature stores S.
  static constexpr std::array<std::uint8_t, 32> L{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // S fills bytes 32 to 63 of the signature. This is a byte-wise addition with carry: 0x20 +
    // 0xed is 0x10d, so 0x0d is stored and 1 carried. S is below L, so the sum stays under 2^254
    // and no carry is left at the end.
    const unsigned sum = sig[32 + i] + L[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify_strict(key.public_key, sig, "m"));
}

TEST_F(Ed25519, SmallOrderKeyForgeryIsRejected) {
  // Identity point as the key and (R = identity, S = 0) as the signature satisfy
  // the verification equation for every message; OpenSSL 3.0 accepts this.
  std::array<std::uint8_t, 32> identity{};
  // A point is encoded by its y coordinate, low byte first; the identity has y = 1, hence a 1
  // followed by zeros.
  identity[0] = 1;
  std::array<std::uint8_t, 64> forged{};
  forged[0] = 1;
  EXPECT_FALSE(ed25519_valid_public_key(identity));
  // Verification has to refuse the key by itself, since a caller may not have run the key check
  // first.
  EXPECT_FALSE(ed25519_verify_strict(identity, forged, "any message at all"));
  // A small-order R under a valid key is rejected as well.
  EXPECT_FALSE(ed25519_verify_strict(key.public_key, forged, "any message at all"));
}

}  // namespace
}  // namespace kelo
