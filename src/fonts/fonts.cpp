/*
 * Brings a fonts folder to the built-in set, replacing only files that are missing or fail a size,
 * ownership or digest check. install_fonts locks the folder, collects the pending rows, and
 * downloads all of them to staged files before it installs the first, so a failed download leaves
 * the installed fonts as they were. The client comes from a callback that is called only when a
 * row is pending, and the two public overloads differ only in that callback.
 */
#include "fonts/fonts.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "api/client.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/trust.hpp"
#include "install/leftovers.hpp"
#include "install/lock.hpp"
#include "install/transaction.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "protocol/contract.hpp"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReportInterval{125};
constexpr std::chrono::seconds kDownloadTimeLimit{600};

struct FontRow {
  std::string_view file;
  std::string_view server_path;
  std::uint64_t size;
  std::string_view sha256;
};

std::vector<FontRow> font_table() {
  std::vector<FontRow> rows;
  const auto& expected = builtin_trust().fonts;
  // The two tables are joined by position: fonts[i] must exist and describe FONT_PATHS[i] for
  // every i, so a font added or moved in one table needs the same change in the other.
  for (std::size_t i = 0; i < contract::FONT_PATHS.size(); ++i) {
    rows.push_back(
        {contract::FONT_PATHS[i].file, contract::FONT_PATHS[i].server_path, expected[i].size, expected[i].sha256});
  }
  return rows;
}

std::string at_path(const std::string& text, const fs::path& path) {
  return text + " at path \"" + platform::path_text(path) + "\"";
}

// Whether the installed file already has the expected size and digest. A
// font that is not this user's own (someone else could change it later) is
// downloaded again and replaced.
std::expected<bool, std::string> font_is_current(const platform::SafeFolder& fonts, const fs::path& name,
                                                 const FontRow& row) {
  const fs::path path = fonts.path() / name;
  auto file = fonts.open_file(name, platform::OpenMode::Read);
  if (!file) {
    if (file.error().not_regular) return std::unexpected("安装路径不是普通文件: " + platform::path_text(path));
    return std::unexpected("无法读取字体: " + file.error().text);
  }
  auto info = file->info();
  if (!info) return std::unexpected(info.error().text);
  // A file of another size is rejected before the costlier hashing. An ownership query that itself
  // fails also counts as not current, which leads to a new download instead of an error.
  if (info->size != row.size) return false;
  if (auto own = file->is_own_private(); !own || !*own) return false;
  Sha256 digest;
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected("字体校验失败: " + n.error().text);
    if (*n == 0) break;
    digest.update(std::span<const std::uint8_t>(buffer.data(), *n));
  }
  return digest_equal(digest.finish_hex(), row.sha256);
}

struct Downloaded {
  const FontRow* row;
  StagedFile file;
};

// Streams one font into a new download file in the fonts folder and verifies
// it. The file's failures are local, the transfer's (and bytes that do not
// match the digest) network failures.
std::expected<StagedFile, Failure> download_font(ApiClient& client, const platform::SafeFolder& fonts,
                                                 const FontRow& row, std::uint32_t index, std::uint32_t count,
                                                 const std::string& label, const ProgressSink& progress) {
  const std::string url = client_origin(client) + std::string(row.server_path);
  auto response = http_get(client, url, {}, kDownloadTimeLimit);
  if (!response) return fail(FailureKind::Network, "字体下载失败: " + response.error());
  // Other statuses pass here and are settled by the size and digest checks below; an empty reply,
  // for example, ends as an incomplete file.
  if (response->status() >= 400 && response->status() <= 599) {
    return fail(FailureKind::Network,
                "字体下载失败: HTTP status " + std::to_string(response->status()) + " for url (" + url + ")");
  }
  auto staged = create_staged_file(fonts, FONT_DOWNLOAD_PREFIX, FONT_DOWNLOAD_SUFFIX);
  if (!staged) return fail(FailureKind::Local, "无法创建下载文件: " + staged.error());

  Sha256 digest;
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t received = 0;
  std::uint64_t last_file_percent = 5;
  auto timer = Clock::now();
  for (;;) {
    // received never exceeds row.size, so this cannot wrap. Asking for one byte more than remains
    // exposes an oversized body: with 10 bytes left, 11 are requested, and getting all 11 fails
    // before they are written. With 0 left, the 1-byte request detects the end.
    const std::uint64_t remaining = row.size - received;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining + 1, buffer.size()));
    auto n = response->read(std::span(buffer.data(), want));
    if (!n) return fail(FailureKind::Network, "下载中断: " + n.error());
    if (*n == 0) break;
    if (*n > remaining) return fail(FailureKind::Network, "下载文件超过声明大小，请重试");
    const std::span<const std::uint8_t> chunk(buffer.data(), *n);
    if (auto w = staged->file().write_all(chunk); !w) {
      return fail(FailureKind::Local, "写入失败: " + at_path(w.error().text, staged->path()));
    }
    digest.update(chunk);
    received += *n;
    // Maps the bytes to 5..95, so half a file gives 50. A row.size of 0 never reaches the
    // division, because any byte received has already failed the check against remaining.
    const std::uint64_t file_percent = received * 90 / row.size + 5;
    if (file_percent != last_file_percent && Clock::now() - timer >= kReportInterval) {
      // Each file owns an equal share of 0..95. For file 2 of 4 at 50 percent this is (95 + 47) /
      // 4 = 35. At 95 percent the file's part is 90, the value install_fonts also uses once the
      // file is verified.
      const auto overall = ((index - 1) * 95 + file_percent * 95 / 100) / count;
      progress(static_cast<std::uint32_t>(overall), label + " · 下载中 " + std::to_string(received / 1024) + " KB / " +
                                                        std::to_string(row.size / 1024) + " KB");
      last_file_percent = file_percent;
      timer = Clock::now();
    }
  }
  if (received != row.size) return fail(FailureKind::Network, "下载文件不完整，请重试");
  if (!digest_equal(digest.finish_hex(), row.sha256)) {
    return fail(FailureKind::Network, "文件校验失败（下载损坏或被篡改），请重试");
  }
  // Flushing comes before the hand-over, so a device error surfaces while the file is still staged
  // and has not replaced an installed font.
  if (auto f = staged->file().flush_to_device(); !f)
    return fail(FailureKind::Local, "保存下载文件失败: " + f.error().text);
  return std::move(*staged);
}

// Gives the HTTPS client when the first download needs it.
using ClientSource = std::function<std::expected<ApiClient*, std::string>()>;

std::expected<fs::path, Failure> install_fonts(const ClientSource& client_source, const InstallPlace& place,
                                               const ProgressSink& progress) {
  auto fonts_folder = open_fonts_folder(place);
  if (!fonts_folder) return std::unexpected(std::move(fonts_folder.error()));
  // From here on every file in the fonts folder is reached through its handle.
  auto lock = acquire_install_lock(*fonts_folder);
  // The lock object stays in scope until the function returns, so checking, downloading and
  // installing all happen under it.
  if (!lock) return fail(FailureKind::Local, std::move(lock.error()));

  const std::vector<FontRow> rows = font_table();
  // These pointers, and those in downloaded, refer to elements of rows, which is const and never
  // reallocates.
  std::vector<const FontRow*> pending;
  for (const FontRow& row : rows) {
    const fs::path file_name = platform::path_from_text(row.file);
    auto present = check_install_path(*fonts_folder, file_name);
    if (!present) return fail(FailureKind::Local, std::move(present.error()));
    if (!*present) {
      pending.push_back(&row);
      continue;
    }
    auto current = font_is_current(*fonts_folder, file_name, row);
    if (!current) return fail(FailureKind::Local, std::move(current.error()));
    if (!*current) pending.push_back(&row);
  }

  std::vector<Downloaded> downloaded;
  const auto count = static_cast<std::uint32_t>(pending.size());
  // With nothing pending, count is 0 and the loop is skipped, which also keeps the divisions by
  // count from running.
  for (std::uint32_t i = 1; i <= count; ++i) {
    const FontRow& row = *pending[i - 1];
    const std::string label = "字体 " + std::to_string(i) + "/" + std::to_string(count) + " · " + std::string(row.file);
    progress((i - 1) * 95 / count, label + " · 下载中");
    auto client = client_source();
    if (!client) return fail(FailureKind::Local, std::move(client.error()));
    auto file = download_font(**client, *fonts_folder, row, i, count, label, progress);
    if (!file) return std::unexpected(std::move(file.error()));
    progress(((i - 1) * 95 + 90) / count, label + " · 校验完成");
    downloaded.push_back({&row, std::move(*file)});
  }

  progress(96, "安装 Anthropic Serif 字体…");
  // Installation goes file by file: if one fails, those before it stay installed, and the next run
  // checks every font again.
  for (Downloaded& d : downloaded) {
    auto installed = install_staged_file(std::move(d.file), platform::path_from_text(d.row->file), {});
    if (!installed) return fail(FailureKind::Local, std::move(installed.error()));
  }
  for (const auto& kept : remove_stale_leftovers(*fonts_folder)) progress(100, kept);
  progress(100, "Anthropic Serif 及中文回退字体已就绪 · 重启游戏生效");
  return fonts_folder->path();
}

}  // namespace

std::expected<fs::path, Failure> install_game_fonts(ApiClient& client, const InstallPlace& place,
                                                    const ProgressSink& progress) {
  return install_fonts([&client]() -> std::expected<ApiClient*, std::string> { return &client; }, place, progress);
}

std::expected<fs::path, Failure> install_game_fonts(const InstallPlace& place, const ProgressSink& progress) {
  return install_fonts(
      []() -> std::expected<ApiClient*, std::string> {
        // Reached only when a font is pending, so an error in obtaining the shared client cannot
        // fail a run whose fonts are all current.
        auto client = shared_api_client();
        if (!client) return std::unexpected(client.error());
        return client->get();
      },
      place, progress);
}

}  // namespace kelo
