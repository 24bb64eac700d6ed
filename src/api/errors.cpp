/*
 * Puts a bracketed tag in front of failure texts and tells an outdated launcher's refusal from the
 * others. A refusal's text is picked out of the payload and sent through classify_error, which
 * looks for keywords in an ordered table. tagged_failure_text takes the tag from the kind where
 * that settles it and falls back to the same keywords otherwise.
 */
#include "api/errors.hpp"

#include <array>

#include "core/text.hpp"
#include "protocol/contract.hpp"
#include "protocol/refusals.hpp"

namespace kelo {

namespace {

struct TagRule {
  std::string_view tag;
  std::array<std::string_view, 5> keywords;  // empty entries unused
};

// Tested in this order; the first rule with a keyword in the text wins.
constexpr std::array<TagRule, 5> TAG_RULES{{
    {"[密码错误] ", {"密码"}},
    {"[封禁] ", {"封禁"}},
    {"[限流] ", {"频繁", "锁定", "15 分钟", "错误次数过多"}},
    {"[网络] ", {"连接", "网络", "证书", "签名校验", "响应格式"}},
    {"[会话] ", {"过期", "票据", "重新登录"}},
}};

}  // namespace

std::string classify_error(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return "[错误] 未知错误";
  // Lets a text from refusal_message pass through tagged_failure_text without gaining a second
  // tag. Any bracketed start counts, not just the tags of the table.
  if (trimmed.front() == '[' && trimmed.find(']', 1) != std::string_view::npos) return std::string(trimmed);
  // "密码错误次数过多" holds keywords of both the first and the third rule and gets "[密码错误] ".
  for (const TagRule& rule : TAG_RULES) {
    for (const std::string_view keyword : rule.keywords) {
      // An empty keyword would be found in every text, so the unused entries have to be skipped.
      if (!keyword.empty() && trimmed.find(keyword) != std::string_view::npos) {
        return std::string(rule.tag) + std::string(trimmed);
      }
    }
  }
  return "[错误] " + std::string(trimmed);
}

namespace {

// The member the refusal's text comes from: `msg`, else `reason`; empty when
// both are blank.
std::string refusal_text(const Payload& payload) {
  for (const std::string_view member : {contract::MEMBER_MSG, contract::MEMBER_REASON}) {
    std::string value = text_field(payload, member);
    if (!trim_unicode_space(value).empty()) return value;
  }
  return {};
}

}  // namespace

std::string refusal_message(const Payload& payload, long status) {
  const std::string text = refusal_text(payload);
  if (!text.empty()) return classify_error(text);
  return "[错误] 服务器拒绝请求 (HTTP " + std::to_string(status) + ")";
}

Failure refusal_failure(const Payload& payload, long status) {
  // Compares the raw text, since classify_error trims and may add a tag; one extra space makes the
  // kind Server.
  const bool too_old = refusal_text(payload) == refusals::LAUNCHER_TOO_OLD;
  return Failure{too_old ? FailureKind::LauncherTooOld : FailureKind::Server, refusal_message(payload, status)};
}

std::string tagged_failure_text(FailureKind kind, std::string_view text) {
  switch (kind) {
    case FailureKind::Local: return "[错误] " + std::string(trim_unicode_space(text));
    case FailureKind::Network: return "[网络] " + std::string(trim_unicode_space(text));
    case FailureKind::Server:
    case FailureKind::LauncherTooOld: break;
  }
  return classify_error(text);
}

}  // namespace kelo
