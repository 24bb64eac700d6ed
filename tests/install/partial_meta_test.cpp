// The resume record: its exact text on disk, what reads back as usable, and
// when a record belongs to a download.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "install/download.hpp"
#include "platform/folder.hpp"
#include "support/process.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The temporary folder, opened as the install steps get it.
platform::SafeFolder opened(const fs::path& folder) {
  auto made = platform::SafeFolder::open(folder, false, true);
  EXPECT_TRUE(made) << made.error().text;
  return made ? std::move(*made) : platform::SafeFolder();
}

// 64 hex digits, the full length of a SHA-256 digest, in upper case. The match test pairs it with
// a lower-case copy, so keep the letters in upper case or that test no longer covers
// case-insensitive comparison.
const std::string SHA = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

TEST(PartialMeta, ExactTextOnDisk) {
  TempDir dir;
  const auto folder = opened(dir.path());
  PartialMeta bare{"https://h/authapi/api/download?dl=ab", 1024, SHA, std::nullopt, std::nullopt};
  ASSERT_TRUE(save_partial_meta(folder, "k.jar.partial.meta", bare));
  EXPECT_EQ(test::read_file(dir / "k.jar.partial.meta"),
            "{\n"
            "  \"url\": \"https://h/authapi/api/download?dl=ab\",\n"
            "  \"size\": 1024,\n"
            "  \"sha256\": \"" +
                SHA +
                "\"\n"
                "}");
  EXPECT_FALSE(fs::exists(dir / "k.jar.partial.meta.tmp"));

  PartialMeta full{"u\"\\\x01\x1f/", 536870912, "s", "W/\"e\ttag\"", "Wed, 21 Oct 2015 07:28:00 GMT"};
  EXPECT_EQ(serialize_partial_meta(full).value(),
            "{\n"
            "  \"url\": \"u\\\"\\\\\\u0001\\u001f/\",\n"
            "  \"size\": 536870912,\n"
            "  \"sha256\": \"s\",\n"
            "  \"etag\": \"W/\\\"e\\ttag\\\"\",\n"
            "  \"last_modified\": \"Wed, 21 Oct 2015 07:28:00 GMT\"\n"
            "}");
  PartialMeta only_date = full;
  only_date.etag.reset();
  EXPECT_EQ(serialize_partial_meta(only_date).value().find("etag"), std::string::npos);

  // Round trip through the file.
  ASSERT_TRUE(save_partial_meta(folder, "k.jar.partial.meta", full));
  auto loaded = load_partial_meta(folder, "k.jar.partial.meta");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->url, full.url);
  EXPECT_EQ(loaded->size, full.size);
  EXPECT_EQ(loaded->etag, full.etag);
  EXPECT_EQ(loaded->last_modified, full.last_modified);
  EXPECT_FALSE(load_partial_meta(folder, "missing.meta"));

  // Text the serialiser cannot write is an error, not a broken file.
  PartialMeta invalid = bare;
  invalid.url = "\xff";
  auto refused = serialize_partial_meta(invalid);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("无法序列化续传元数据: ")) << refused.error();
}

TEST(PartialMeta, SaveFailures) {
  TempDir dir;
  const auto folder = opened(dir.path());
  const PartialMeta meta{"u", 1, "s", std::nullopt, std::nullopt};
  // The temporary record is made under a fresh name: whatever lies at the
  // plain ".tmp" name is neither used nor touched.
  fs::create_directory(dir / "a.partial.meta.tmp");
  ASSERT_TRUE(save_partial_meta(folder, "a.partial.meta", meta));
  EXPECT_TRUE(fs::is_directory(dir / "a.partial.meta.tmp"));
  EXPECT_TRUE(load_partial_meta(folder, "a.partial.meta"));

  // A folder removed after it was opened takes no new file.
  fs::create_directory(dir / "missing");
  const auto gone = opened(dir / "missing");
  fs::remove(dir / "missing");
  auto unwritable = save_partial_meta(gone, "a.partial.meta", meta);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("无法写入续传元数据: No such file or directory at path \""))
      << unwritable.error();

  // The rename onto a non-empty folder fails; the temporary record is removed.
  fs::create_directories(dir / "b.partial.meta" / "x");
  auto unsaved = save_partial_meta(folder, "b.partial.meta", meta);
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().starts_with("无法保存续传元数据: ")) << unsaved.error();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.partial.meta", "a.partial.meta.tmp", "b.partial.meta"}));
}

TEST(PartialMeta, WhatReadsBackAsUsable) {
  struct Row {
    std::string text;
    bool usable;
  };
  const std::vector<Row> rows = {
      {R"({"url":"u","size":5,"sha256":"s"})", true},
      {R"({"url":"u","size":0,"sha256":"s","etag":null,"last_modified":null,"extra":[1]})", true},
      {R"( {"url":"u","size":18446744073709551615,"sha256":"s","etag":"e"} )", true},
      {R"({"url":"u","size":5,"sha256":"s","url":"u"})", false},    // duplicate member
      {R"({"url":"u","size":5,"sha256":"s","x":1,"x":2})", false},  // duplicate ignored member
      {R"({"url":"u","size":"5","sha256":"s"})", false},
      {R"({"url":"u","size":-1,"sha256":"s"})", false},
      {R"({"url":"u","size":5.0,"sha256":"s"})", false},
      {R"({"url":"u","size":18446744073709551616,"sha256":"s"})", false},
      {R"({"url":"u","size":5})", false},
      {R"({"url":1,"size":5,"sha256":"s"})", false},
      {R"({"url":"u","size":5,"sha256":"s","etag":5})", false},
      {R"({"url":"u","size":5,"sha256":"s"} x)", false},
      {R"([{"url":"u","size":5,"sha256":"s"}])", false},
      {"not json", false},
      {"", false},
      // Nesting: 32 levels are read, deeper text is refused like any malformed record.
      {R"({"url":"u","size":5,"sha256":"s","x":)" + std::string(31, '[') + std::string(31, ']') + "}", true},
      {R"({"url":"u","size":5,"sha256":"s","x":)" + std::string(32, '[') + std::string(32, ']') + "}", false},
      {R"({"url":"u","size":5,"sha256":"s","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", false},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_partial_meta(row.text).has_value(), row.usable) << row.text;
  // A duplicate inside an ignored nested member is no duplicate of the record.
  EXPECT_TRUE(parse_partial_meta(R"({"url":"u","size":5,"sha256":"s","x":{"a":1,"b":2}})"));
}

TEST(PartialMeta, MatchesOnIdentityUrlSizeAndDigest) {
  const PartialMeta meta{"https://h/authapi/api/download?dl=OLD", 10, SHA, std::nullopt, std::nullopt};
  const std::string lower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  struct Row {
    std::string url;
    std::uint64_t size;
    std::string sha;
    bool matches;
  };
  // Only the query may differ: dl=NEW, or no query at all, still matches dl=OLD. The rest of the
  // URL must be equal, not just a prefix, so download2 fails. The last row changes the digest's
  // first digit from 9 to 0 and keeps its length, so the refusal comes from the value.
  const std::vector<Row> rows = {
      {"https://h/authapi/api/download?dl=NEW", 10, lower, true},
      {"https://h/authapi/api/download", 10, SHA, true},
      {"https://h/authapi/api/download2?dl=OLD", 10, SHA, false},
      {"https://h/authapi/api/download?dl=OLD", 11, SHA, false},
      {"https://h/authapi/api/download?dl=OLD", 10, "0" + lower.substr(1), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(partial_meta_matches(meta, row.url, row.size, row.sha), row.matches) << row.url << " " << row.size;
  }
  // A record's digest counts only at full length.
  PartialMeta short_digest = meta;
  // The same four digits are passed on both sides, with equal URL and size, so only the length can
  // cause the refusal.
  short_digest.sha256 = "9f86";
  EXPECT_FALSE(partial_meta_matches(short_digest, meta.url, 10, "9f86"));
}

}  // namespace
}  // namespace kelo
