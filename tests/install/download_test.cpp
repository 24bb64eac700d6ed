// The verified download against the real TLS peer: fresh downloads, resumes
// after a cut, the server's answers to a resume, bodies of the wrong length or
// content, and the files left for the next attempt in each case.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/sha256.hpp"
#include "install/download.hpp"
#include "install/download_peer.hpp"
#include "platform/folder.hpp"
#include "support/process.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using test::DownloadPeer;
using test::ProgressLog;
using test::read_file;
using test::Reply;
using test::TempDir;
using test::write_file;

const std::string TICKET_A(64, 'a');

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
const std::string TICKET_B(64, 'B');

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    content = test::pattern_bytes(300 * 1024 + 17);
    sha = sha256_hex(content);
    peer.add_file(TICKET_A, {content, "\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT"});
    peer.add_file(TICKET_B, {content, "\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT"});
  }

  std::string url(const std::string& ticket) const { return peer.base_url() + "/api/download?dl=" + ticket; }

  std::expected<DownloadedFile, std::string> fetch(const std::string& ticket, std::uint64_t size,
                                                   const std::string& digest) {
    auto got = download_verified_file(peer.client(), ticket, folder(), "kelo-1.jar", size, digest, url(ticket),
                                      "下载中", log.sink());
    if (!got) return std::unexpected(std::move(got.error().message));
    return std::move(*got);
  }
  std::expected<DownloadedFile, std::string> fetch(const std::string& ticket = TICKET_A) {
    return fetch(ticket, content.size(), sha);
  }

  // Cuts the first download after `n` bytes and its resumes within the
  // attempt before their first byte, so that the attempt fails with `n`
  // bytes kept; later requests are left alone.
  void cut_first_after(std::uint64_t n) {
    peer.bend([n](Reply& reply, const test::RecordedRequest&, int index) {
      if (index == 0) reply.cut_after = n;
      if (index >= 1 && index <= RESUMES) reply.cut_after = 0;
    });
  }
  // Resumes of a dropped connection within one attempt.
  static constexpr int RESUMES = 3;

  // The mods folder, made and opened as the install opens it.
  const platform::SafeFolder& folder() {
    if (!mods) {
      auto opened = platform::SafeFolder::open(dir / "mods", true, true);
      EXPECT_TRUE(opened) << opened.error().text;
      mods.emplace(opened ? std::move(*opened) : platform::SafeFolder());
    }
    return *mods;
  }

  DownloadPeer peer;
  TempDir dir;
  std::optional<platform::SafeFolder> mods;
  fs::path target = dir / "mods" / "kelo-1.jar";
  fs::path partial = dir / "mods" / "kelo-1.jar.partial";
  fs::path meta = dir / "mods" / "kelo-1.jar.partial.meta";
  std::string content;
  std::string sha;
  ProgressLog log;
};

TEST_F(Download, FreshDownloadIsVerifiedAndHandedOverOpen) {
  auto file = fetch();
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->path(), partial);
  EXPECT_EQ(sha256_hex(read_file(partial)), sha256_hex(content));
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(peer.downloads().size(), 1u);
  EXPECT_FALSE(peer.downloads()[0].header("Range"));
  EXPECT_EQ(peer.downloads()[0].target, "/authapi/api/download?dl=" + TICKET_A);
  ASSERT_FALSE(log.reports().empty());
  EXPECT_EQ(log.reports().back().percent, 95u);
  EXPECT_EQ(log.reports().back().text, "校验完成");

  // Released without being installed: the file goes.
  { DownloadedFile released = std::move(*file); }
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Download, ProgressIsThrottledAndRises) {
  content = test::pattern_bytes(2 * 1024 * 1024);
  sha = sha256_hex(content);
  peer.add_file(TICKET_A, {content, std::nullopt, std::nullopt});
  peer.bend([](Reply& reply, const test::RecordedRequest&, int) {
    reply.piece_size = 64 * 1024;
    reply.piece_delay = std::chrono::milliseconds(25);
  });
  ASSERT_TRUE(fetch());
  const auto reports = log.reports();
  ASSERT_GE(reports.size(), 3u);
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_GE(reports[i].percent, 6u);
    EXPECT_LE(reports[i].percent, 95u);
    EXPECT_TRUE(reports[i].text.starts_with("下载中 ") && reports[i].text.ends_with(" KB / 2048 KB"))
        << reports[i].text;
    if (i > 0) {
      EXPECT_GT(reports[i].percent, reports[i - 1].percent);
      EXPECT_GE(reports[i].at - reports[i - 1].at, std::chrono::milliseconds(125));
    }
  }
  EXPECT_EQ(reports.back().text, "校验完成");
}

TEST_F(Download, CutBodyResumesWithRangeUnderANewTicket) {
  cut_first_after(100'000);
  auto first = fetch(TICKET_A);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("下载中断: ") || first.error() == "下载文件不完整，请重试") << first.error();
  EXPECT_EQ(fs::file_size(partial), 100'000u);
  auto record = load_partial_meta(folder(), "kelo-1.jar.partial.meta");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->url, url(TICKET_A));
  EXPECT_EQ(record->etag, "\"v1\"");

  // The next attempt carries another ticket; the record still matches.
  auto second = fetch(TICKET_B);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(sha256_hex(read_file(partial)), sha256_hex(content));
  const auto requests = peer.downloads();
  ASSERT_EQ(requests.size(), 2u + RESUMES);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Range"), "bytes=100000-");
    EXPECT_EQ(requests[i].header_count("If-Range"), 0u);
  }
  EXPECT_FALSE(fs::exists(meta));
}

TEST_F(Download, WholeFileAnsweredToAResumeStartsOver) {
  cut_first_after(100'000);
  ASSERT_FALSE(fetch());
  peer.bend([this](Reply& reply, const test::RecordedRequest&, int) {
    if (reply.status == 206) {
      reply.status = 200;
      reply.body = content;
      reply.headers.clear();
    }
  });
  // The old file's bytes must not stay in front of the new body.
  write_file(partial, std::string(100'000, 'x'));
  auto file = fetch();
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(sha256_hex(read_file(partial)), sha256_hex(content));
  EXPECT_EQ(peer.downloads()[1 + RESUMES].header("Range"), "bytes=100000-");
}

TEST_F(Download, ChangedETagUnderAResumeRestartsOnce) {
  cut_first_after(100'000);
  ASSERT_FALSE(fetch());
  // The kept bytes are replaced by others under a new ETag, while the
  // declared size and digest stay those of the file as it is now.
  write_file(partial, std::string(100'000, 'x'));
  peer.add_file(TICKET_A, {content, "\"v2\"", std::nullopt});
  auto file = fetch();
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(sha256_hex(read_file(partial)), sha256_hex(content));
  const auto requests = peer.downloads();
  ASSERT_EQ(requests.size(), 3u + RESUMES);
  EXPECT_EQ(requests[1 + RESUMES].header("Range"), "bytes=100000-");
  EXPECT_FALSE(requests[2 + RESUMES].header("Range"));
}

TEST_F(Download, PartialAnswersThatCannotBeUsed) {
  // 206 again after the restart: both files go.
  cut_first_after(100'000);
  ASSERT_FALSE(fetch());
  peer.add_file(TICKET_A, {content, "\"v2\"", std::nullopt});
  peer.bend([](Reply& reply, const test::RecordedRequest&, int) { reply.status = 206; });
  auto again = fetch();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "服务器在整包重下时仍返回分段响应，请重试");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(meta));

  // 206 to a request without Range.
  auto unasked = fetch();
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error(), "服务器返回了意外的分段响应，请重试");
  EXPECT_FALSE(peer.downloads().back().header("Range"));
}

// A connection that drops after bytes arrived is resumed within the attempt,
// from the verified part, with a progress line for each resume.
TEST_F(Download, DroppedConnectionsResumeWithinTheAttempt) {
  peer.bend([](Reply& reply, const test::RecordedRequest&, int index) {
    if (index == 0) reply.cut_after = 100'000;
    if (index == 1) reply.cut_after = 50'000;
    if (index == 2) reply.cut_after = 0;
  });
  auto file = fetch();
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(sha256_hex(read_file(partial)), sha256_hex(content));
  const auto requests = peer.downloads();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
  EXPECT_EQ(requests[2].header("Range"), "bytes=150000-");
  EXPECT_EQ(requests[3].header("Range"), "bytes=150000-");
  std::vector<std::string> resumes;
  for (const auto& r : log.reports()) {
    if (r.text.find("连接中断") != std::string::npos) resumes.push_back(r.text);
  }
  EXPECT_EQ(resumes, (std::vector<std::string>{"下载中 连接中断，续传中（1/3）…", "下载中 连接中断，续传中（2/3）…",
                                               "下载中 连接中断，续传中（3/3）…"}));

  // A resume answered with the whole file ends the attempt; the part stays.
  file = std::unexpected("released");
  peer.bend([this](Reply& reply, const test::RecordedRequest&, int index) {
    if (index == 4) reply.cut_after = 100'000;
    if (reply.status == 206) {
      reply.status = 200;
      reply.body = content;
      reply.headers.clear();
    }
  });
  auto whole = fetch();
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().starts_with("下载中断: ")) << whole.error();
  EXPECT_EQ(fs::file_size(partial), 100'000u);
}

// Every 206 is checked against the range asked for and the declared size
// before a byte of it is written: the kept part stays as it was.
TEST_F(Download, PartAnswersWithTheWrongRangeWriteNothing) {
  cut_first_after(100'000);
  ASSERT_FALSE(fetch());
  const std::string kept = read_file(partial);
  const std::string total = std::to_string(content.size());
  const std::string last = std::to_string(content.size() - 1);
  const std::vector<std::optional<std::string>> ranges = {
      std::nullopt,
      "bytes 0-" + last + "/" + total,
      "bytes 100000-" + last + "/*",
      "bytes 100000-" + last + "/" + std::to_string(content.size() + 1),
      "bytes 100001-" + last + "/" + total,
      "bytes 100000-" + std::to_string(content.size() - 2) + "/" + total,
      "bytes=100000-" + last + "/" + total,
  };
  for (const auto& range : ranges) {
    peer.bend([&range](Reply& reply, const test::RecordedRequest&, int) {
      std::erase_if(reply.headers, [](const auto& h) { return h.first == "Content-Range"; });
      if (range) reply.headers.emplace_back("Content-Range", *range);
    });
    auto file = fetch();
    ASSERT_FALSE(file) << range.value_or("no header");
    EXPECT_EQ(file.error(), "服务器返回的分段范围与请求不符，请重试");
    EXPECT_EQ(read_file(partial), kept);
  }
}

TEST_F(Download, ValidatorsOnOnlyOneSideDoNotRestart) {
  cut_first_after(100'000);
  ASSERT_FALSE(fetch());
  // The server now sends no ETag and the same date: the resume goes on.
  peer.add_file(TICKET_A, {content, std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT"});
  ASSERT_TRUE(fetch());
  ASSERT_EQ(peer.downloads().size(), 2u + RESUMES);
}

TEST_F(Download, BodiesOfTheWrongLengthOrContent) {
  // One byte too many: nothing is kept.
  peer.bend([](Reply& reply, const test::RecordedRequest&, int) { reply.body += "!"; });
  auto longer = fetch();
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "下载文件超过声明大小，请重试");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(meta));

  // One byte short: both are kept and the next attempt asks for the last byte.
  peer.bend([](Reply& reply, const test::RecordedRequest&, int n) {
    if (n == 1) reply.body.pop_back();
  });
  auto shorter = fetch();
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "下载文件不完整，请重试");
  EXPECT_EQ(fs::file_size(partial), content.size() - 1);
  EXPECT_TRUE(fs::exists(meta));
  auto resumed = fetch();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(peer.downloads().back().header("Range"), "bytes=" + std::to_string(content.size() - 1) + "-");
  EXPECT_EQ(sha256_hex(read_file(partial)), sha256_hex(content));

  // A corrupt body of the right length: nothing is kept.
  resumed = std::unexpected("released");
  peer.bend([](Reply& reply, const test::RecordedRequest&, int) { reply.body[1000] ^= 1; });
  auto corrupt = fetch();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "文件校验失败（下载损坏或被篡改），请重试");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(meta));
}

TEST_F(Download, FullyReceivedPartialIsVerifiedWithoutARequest) {
  fs::create_directories(target.parent_path());
  write_file(partial, content);
  ASSERT_TRUE(save_partial_meta(folder(), "kelo-1.jar.partial.meta",
                                {url(TICKET_B), content.size(), sha, std::nullopt, std::nullopt}));
  auto file = fetch(TICKET_A, content.size(), upper(sha));
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(peer.downloads().empty());
  ASSERT_EQ(log.reports().size(), 1u);
  EXPECT_EQ(log.reports()[0].percent, 95u);
  EXPECT_EQ(log.reports()[0].text, "校验完成");
  EXPECT_FALSE(fs::exists(meta));

  // The same with damaged bytes: both files go, still without a request.
  write_file(partial, std::string(content.size(), 'x'));
  ASSERT_TRUE(save_partial_meta(folder(), "kelo-1.jar.partial.meta",
                                {url(TICKET_A), content.size(), sha, std::nullopt, std::nullopt}));
  auto damaged = fetch();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "文件校验失败（下载损坏或被篡改），请重试");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_TRUE(peer.downloads().empty());
}

TEST_F(Download, KeptFilesThatDoNotBelongAreDiscarded) {
  struct Row {
    std::string name;
    std::string partial_content;
    std::string record;  // empty: no record file
  };
  const std::string good_url = url(TICKET_A);
  auto record = [&](const std::string& u, std::uint64_t size, const std::string& digest) {
    return serialize_partial_meta({u, size, digest, std::nullopt, std::nullopt}).value();
  };
  const std::vector<Row> rows = {
      {"no record", content.substr(0, 10), ""},
      {"record not JSON", content.substr(0, 10), "{"},
      {"record without sha256", content.substr(0, 10), R"({"url":")" + good_url + R"(","size":1})"},
      {"other path", content.substr(0, 10), record(peer.base_url() + "/api/other?dl=x", content.size(), sha)},
      {"other size", content.substr(0, 10), record(good_url, content.size() + 1, sha)},
      {"other digest", content.substr(0, 10), record(good_url, content.size(), std::string(64, '0'))},
      {"partial longer than size", content + "x", record(good_url, content.size(), sha)},
  };
  fs::create_directories(target.parent_path());
  for (const auto& row : rows) {
    peer.server().clear_requests();
    write_file(partial, row.partial_content);
    if (!row.record.empty()) write_file(meta, row.record);
    auto file = fetch();
    ASSERT_TRUE(file) << row.name << ": " << file.error();
    EXPECT_EQ(sha256_hex(read_file(partial)), sha256_hex(content)) << row.name;
    ASSERT_EQ(peer.downloads().size(), 1u) << row.name;
    EXPECT_FALSE(peer.downloads()[0].header("Range")) << row.name;
  }
}

TEST_F(Download, FailuresBeforeTheBody) {
  // Declared size and digest are checked before anything else.
  struct Row {
    std::uint64_t size;
    std::string digest;
  };
  for (const auto& row : {Row{0, sha}, Row{536'870'913, sha}, Row{content.size(), sha.substr(1)},
                          Row{content.size(), "g" + sha.substr(1)}}) {
    auto refused = fetch(TICKET_A, row.size, row.digest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "下载校验信息无效，请联系管理员");
  }
  EXPECT_TRUE(fs::is_empty(target.parent_path()));  // nothing made in the opened folder
  EXPECT_TRUE(peer.downloads().empty());

  // A 404 leaves the kept files as they were.
  cut_first_after(100'000);
  ASSERT_FALSE(fetch());
  const std::string kept_meta = read_file(meta);
  peer.bend([](Reply& reply, const test::RecordedRequest&, int) {
    reply.status = 404;
    reply.body = "gone";
  });
  auto missing = fetch();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "下载失败: HTTP 404");
  EXPECT_EQ(fs::file_size(partial), 100'000u);
  EXPECT_EQ(read_file(meta), kept_meta);

  // The partial path is taken by a folder that cannot be removed: the record
  // is saved, the file is never opened under that name.
  fs::remove(partial);
  fs::create_directories(partial / "x");
  peer.bend(nullptr);
  auto blocked = fetch();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "无法创建下载文件: 文件已存在: " + partial.string());
  EXPECT_TRUE(load_partial_meta(folder(), "kelo-1.jar.partial.meta"));
  fs::remove_all(partial);

  // A malformed ticket never reaches the server.
  peer.server().clear_requests();
  auto bad_ticket = fetch("xyz");
  ASSERT_FALSE(bad_ticket);
  EXPECT_EQ(bad_ticket.error(), "下载票据格式无效，请重新登录");
  EXPECT_TRUE(peer.downloads().empty());
}

}  // namespace
}  // namespace kelo
