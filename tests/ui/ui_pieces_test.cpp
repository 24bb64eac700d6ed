// The building blocks: secret text buffers, colour arithmetic and the font
// families.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/secret.hpp"
#include "ui/look/font_book.hpp"
#include "ui/look/palette.hpp"

namespace kelo::test {
namespace {

bool zero_from(SecretText& text, std::size_t offset) {
  const char* data = text.data();
  return std::all_of(data + offset, data + text.capacity(), [](char c) { return c == '\0'; });
}

TEST(SecretText, NothingStaysBehindTheTextOrAfterAWipe) {
  SecretText text("a-long-password-of-many-bytes");
  EXPECT_EQ(text.view(), "a-long-password-of-many-bytes");
  text.assign("short");
  EXPECT_EQ(text.view(), "short");
  EXPECT_TRUE(zero_from(text, 5));

  // What a text field does when the text shrinks: zero the tail, then write.
  text.zero_from(2);
  EXPECT_EQ(text.view(), "sh");
  EXPECT_TRUE(zero_from(text, 2));

  text.grow_to(1000);
  EXPECT_EQ(text.view(), "sh");
  EXPECT_GE(text.capacity(), 1000u);
  text.wipe();
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(zero_from(text, 0));

  SecretText moved_from("token");
  SecretText moved(std::move(moved_from));
  EXPECT_EQ(moved.view(), "token");
  EXPECT_TRUE(moved_from.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  SecretText copy = moved;
  EXPECT_EQ(copy, moved);
}

TEST(SecretText, WipeStringZeroesTheWholeStorage) {
  std::string token(100, 'x');
  token.resize(10);
  wipe_string(token);
  EXPECT_TRUE(token.empty());
  token.resize(token.capacity());
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return c == '\0'; }));
}

TEST(Colours, AlphaIsAppliedInLinearLightAndPremultiplied) {
  struct Row {
    ui::Colour in;
    std::uint8_t alpha;
    ui::Colour out;
  };
  // Colour is scaled by alpha in linear light, then encoded again: white at 128 is about 0.502
  // linear, which encodes to 188, where scaling the encoded byte would give 128. Near black the
  // sRGB curve is a straight line, so 10 at alpha 100 is simply 10 * 100 / 255, rounded to 4.
  const std::vector<Row> rows = {
      {{224, 120, 120, 255}, 0, {0, 0, 0, 0}},           {{224, 120, 120, 255}, 255, {224, 120, 120, 255}},
      {{224, 120, 120, 255}, 28, {81, 39, 39, 28}},      {{224, 120, 120, 255}, 120, {160, 84, 84, 120}},
      {{255, 255, 255, 255}, 128, {188, 188, 188, 128}}, {{176, 124, 255, 255}, 200, {158, 111, 229, 200}},
      {{10, 10, 10, 255}, 100, {4, 4, 4, 100}},
  };
  for (const auto& row : rows) {
    const ui::Colour c = ui::colour_with_alpha(row.in, row.alpha);
    // The int casts make a failure print numbers; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(c, row.out) << int(row.alpha) << " -> " << int(c.r) << "," << int(c.g) << "," << int(c.b) << ","
                          << int(c.a);
  }
}

TEST(Colours, ClearColourBlendAndPalettes) {
  const auto dark = ui::clear_color(true);
  const auto light = ui::clear_color(false);
  // Clear colour channels are the encoded bytes divided by 255, with no conversion to linear
  // light.
  EXPECT_FLOAT_EQ(dark[0], 10.0f / 255);
  EXPECT_FLOAT_EQ(dark[3], 1.0f);
  EXPECT_FLOAT_EQ(light[0], 250.0f / 255);
  EXPECT_FLOAT_EQ(light[1], 249.0f / 255);
  EXPECT_FLOAT_EQ(light[2], 245.0f / 255);
  // Text selection: Surface 28 % towards Accent.
  EXPECT_EQ(ui::blend(ui::dark_palette().surface, ui::dark_palette().accent, 0.28f), (ui::Colour{64, 49, 86, 255}));
  // An amount above 1 is clamped to the second colour; unclamped, 2.0 would reach 510 and not fit
  // a byte.
  EXPECT_EQ(ui::blend({0, 0, 0, 255}, {255, 255, 255, 255}, 2.0f), (ui::Colour{255, 255, 255, 255}));
  EXPECT_EQ(ui::light_palette().danger, (ui::Colour{174, 61, 57, 255}));
  EXPECT_EQ(ui::dark_palette().on_accent, (ui::Colour{10, 10, 10, 255}));
}

TEST(FontFamilies, ComposedFromWhatCouldBeRead) {
  struct Row {
    bool zh;
    bool serif;
    std::vector<std::string> proportional;
    std::vector<std::string> monospace;
    std::vector<std::string> ibserif;
  };
  // Vector equality makes the order count: zh leads the proportional list but follows builtin in
  // the monospace one. The ibserif list has no builtin entry, so it is empty when neither font
  // could be read.
  const std::vector<Row> rows = {
      {true, true, {"zh", "builtin"}, {"builtin", "zh"}, {"ibserif-latin", "zh"}},
      {true, false, {"zh", "builtin"}, {"builtin", "zh"}, {"zh"}},
      {false, true, {"builtin"}, {"builtin"}, {"ibserif-latin"}},
      {false, false, {"builtin"}, {"builtin"}, {}},
  };
  for (const auto& row : rows) {
    const auto f = ui::compose_families(row.zh, row.serif);
    EXPECT_EQ(f.proportional, row.proportional);
    EXPECT_EQ(f.monospace, row.monospace);
    EXPECT_EQ(f.ibserif, row.ibserif);
  }
}

TEST(FontFamilies, FaceMetricsFromTheFontTables) {
  // A minimal font: the offset table, three table records and the tables.
  auto font = [](std::uint32_t first_word, int os2_length) {
    // The first table starts right behind the directory: 12 header bytes plus three records of 16
    // make 60. The other offsets leave the tables without overlap.
    const std::uint32_t head = 60, hhea = 120, os2 = 160;
    std::vector<std::uint8_t> f(os2 + static_cast<std::size_t>(os2_length), 0);
    // Font files are big-endian, so the high byte goes first.
    auto put32 = [&f](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    auto put16 = [&f](std::size_t at, int v) {
      f[at] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
      f[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
    };
    put32(0, first_word);
    put16(4, 3);
    const std::uint32_t tags[] = {0x68656164u, 0x68686561u, 0x4F532F32u};
    const std::uint32_t offsets[] = {head, hhea, os2};
    const std::uint32_t lengths[] = {54, 36, static_cast<std::uint32_t>(os2_length)};
    for (std::size_t i = 0; i < 3; ++i) {
      // Within a record the tag is at 0, the offset at 8 and the length at 12; the checksum at 4
      // stays zero.
      put32(12 + 16 * i, tags[i]);
      put32(12 + 16 * i + 8, offsets[i]);
      put32(12 + 16 * i + 12, lengths[i]);
    }
    put16(head + 18, 1000);
    put16(hhea + 4, 1160);
    put16(hhea + 6, -288);
    // The two fields end at byte 72 of the table; with a length of 40, writing them would run past
    // the vector.
    if (os2_length >= 72) {
      put16(os2 + 68, 880);
      put16(os2 + 70, -120);
    }
    return f;
  };
  auto m = ui::read_face_metrics(font(0x00010000u, 96), 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->units_per_em, 1000);
  EXPECT_EQ(m->ascent, 1160);
  EXPECT_EQ(m->descent, -288);
  EXPECT_EQ(m->em_top, 880);
  EXPECT_EQ(m->em_bottom, -120);
  // Without a typographic em in OS/2 the line metrics stand in.
  m = ui::read_face_metrics(font(0x00010000u, 40), 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->em_top, 1160);
  // Damaged or foreign data gives no metrics (and reads nothing outside it).
  const auto whole = font(0x00010000u, 96);
  EXPECT_FALSE(ui::read_face_metrics({}, 0).has_value());
  // 30 bytes end inside the 60-byte directory; 100 bytes hold all of it, but the first table
  // should run to 114.
  EXPECT_FALSE(ui::read_face_metrics({whole.data(), 30}, 0).has_value());
  EXPECT_FALSE(ui::read_face_metrics({whole.data(), 100}, 0).has_value());
  EXPECT_FALSE(ui::read_face_metrics(font(0x74746366u, 96), 5).has_value());  // collection without that face
}

}  // namespace
}  // namespace kelo::test
