// Tags on error texts and the messages of signed refusals.
#include <gtest/gtest.h>

#include "api/errors.hpp"
#include "protocol/refusals.hpp"
#include "support/failure_print.hpp"

namespace kelo {
namespace {

TEST(ClassifyError, Cases) {
  struct Row {
    std::string input;
    std::string want;
  };
  // Many rows are near pairs that pin down one rule. Blanks are trimmed at both ends, the
  // ideographic space U+3000 included, and a text with nothing left gets the default message. A
  // text that already opens with a bracketed tag is trimmed but not tagged again, while a bracket
  // that never closes counts as ordinary text.
  const std::vector<Row> rows = {
      {"", "[错误] 未知错误"},
      {" \t\u3000 ", "[错误] 未知错误"},
      {"  账号或密码错误  ", "[密码错误] 账号或密码错误"},
      {"密码与网络都不对", "[密码错误] 密码与网络都不对"},  // first row wins
      {"账号已被封禁", "[封禁] 账号已被封禁"},
      {"请求过于频繁", "[限流] 请求过于频繁"},
      {"账号已锁定", "[限流] 账号已锁定"},
      {"请 15 分钟后再试", "[限流] 请 15 分钟后再试"},
      {"请15分钟后再试", "[错误] 请15分钟后再试"},  // the keyword needs its ASCII space
      {"错误次数过多", "[限流] 错误次数过多"},
      {"连接服务器失败: Connection refused", "[网络] 连接服务器失败: Connection refused"},
      {"响应签名校验失败：连接可能被劫持", "[网络] 响应签名校验失败：连接可能被劫持"},
      {"证书无效", "[网络] 证书无效"},
      {"网络不可用", "[网络] 网络不可用"},
      {"响应格式异常 (502)", "[网络] 响应格式异常 (502)"},
      {"响应字段格式异常", "[错误] 响应字段格式异常"},
      {"登录已过期", "[会话] 登录已过期"},
      {"下载票据格式无效，请重新登录", "[会话] 下载票据格式无效，请重新登录"},
      {"请重新登录", "[会话] 请重新登录"},
      {"服务器响应过大", "[错误] 服务器响应过大"},
      {"服务器状态异常 (302)", "[错误] 服务器状态异常 (302)"},
      {" [封禁] 已有标签 ", "[封禁] 已有标签"},
      {"[x]", "[x]"},
      {"[没有右括号", "[错误] [没有右括号"},
      {"Password wrong", "[错误] Password wrong"},  // keywords are case-sensitive Chinese
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classify_error(row.input), row.want) << row.input;
  }
}

TEST(RefusalMessage, Cases) {
  struct Row {
    Payload payload;
    long status;
    std::string want;
  };
  // A msg with visible text comes first, a blank one gives way to reason, and with neither the
  // message is built from the HTTP status. The result is tagged as in the rows above, so a msg
  // with its own tag keeps it even when reason names another category.
  const std::vector<Row> rows = {
      {{{"ok", "false"}, {"msg", " 账号或密码错误 "}}, 403, "[密码错误] 账号或密码错误"},
      {{{"ok", "false"}, {"msg", "  "}, {"reason", "账号已被封禁"}}, 403, "[封禁] 账号已被封禁"},
      {{{"ok", "false"}, {"msg", "[限流] 稍后再试"}, {"reason", "封禁"}}, 429, "[限流] 稍后再试"},
      {{{"ok", "false"}}, 403, "[错误] 服务器拒绝请求 (HTTP 403)"},
      {{{"ok", "True"}, {"reason", "\u3000"}}, 200, "[错误] 服务器拒绝请求 (HTTP 200)"},
      {{}, 500, "[错误] 服务器拒绝请求 (HTTP 500)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(refusal_message(row.payload, row.status), row.want) << row.want;
  }
}

// Only the outdated launcher's own refusal text, exactly, is that kind; the
// message is the one refusal_message gives.
TEST(RefusalFailure, TheOutdatedLauncherIsRecognisedByItsExactText) {
  const std::string too_old(refusals::LAUNCHER_TOO_OLD);
  struct Row {
    Payload payload;
    Failure want;
  };
  const std::vector<Row> rows = {
      {{{"ok", "false"}, {"msg", too_old}}, {FailureKind::LauncherTooOld, "[错误] " + too_old}},
      {{{"ok", "false"}, {"msg", " "}, {"reason", too_old}}, {FailureKind::LauncherTooOld, "[错误] " + too_old}},
      {{{"ok", "false"}, {"msg", too_old + "。"}}, {FailureKind::Server, "[错误] " + too_old + "。"}},
      {{{"ok", "false"}, {"msg", " " + too_old}}, {FailureKind::Server, "[错误] " + too_old}},
      {{{"ok", "false"}, {"msg", "账号已被封禁"}, {"reason", too_old}}, {FailureKind::Server, "[封禁] 账号已被封禁"}},
      {{{"ok", "false"}}, {FailureKind::Server, "[错误] 服务器拒绝请求 (HTTP 403)"}},
  };
  for (const auto& row : rows) EXPECT_EQ(refusal_failure(row.payload, 403), row.want) << row.want.message;
}

// The tag comes from the kind; the keyword table is for the server's words only.
TEST(TaggedFailureText, TheKindChoosesTheTag) {
  struct Row {
    FailureKind kind;
    std::string text;
    std::string want;
  };
  const std::vector<Row> rows = {
      {FailureKind::Local, "无法锁定安装目录: 请稍后重试 · 请重新登录后重试",
       "[错误] 无法锁定安装目录: 请稍后重试 · 请重新登录后重试"},
      {FailureKind::Local, "密码文件无法写入", "[错误] 密码文件无法写入"},
      {FailureKind::Network, "读取服务器响应失败", "[网络] 读取服务器响应失败"},
      {FailureKind::Network, "下载失败: HTTP 403 · 请重新登录后重试", "[网络] 下载失败: HTTP 403 · 请重新登录后重试"},
      {FailureKind::Server, "请求过于频繁", "[限流] 请求过于频繁"},
      {FailureKind::Server, "[封禁] 已有标签", "[封禁] 已有标签"},
      {FailureKind::LauncherTooOld, "安装失败: " + std::string(refusals::LAUNCHER_TOO_OLD),
       "[错误] 安装失败: " + std::string(refusals::LAUNCHER_TOO_OLD)},
  };
  for (const auto& row : rows) EXPECT_EQ(tagged_failure_text(row.kind, row.text), row.want) << row.text;
}

}  // namespace
}  // namespace kelo
