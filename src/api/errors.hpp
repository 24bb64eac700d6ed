// The tags in front of failure texts. The window chooses the tag from the
// failure's kind; only the server's answers, whose wire gives nothing but text,
// are tagged by their keywords, so a wrong password, a ban, a rate limit and an
// expired login can be told apart at a glance.
#pragma once

#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/failure.hpp"

namespace kelo {

// The trimmed text behind a bracketed tag chosen by its keywords
// ("[密码错误] ", "[封禁] ", "[限流] ", "[网络] ", "[会话] ", "[错误] "); a text
// that already starts with a tag is returned trimmed; an empty one becomes
// "[错误] 未知错误".
[[nodiscard]] std::string classify_error(std::string_view text);

// The message for a correctly signed refusal: the server's `msg`, else its
// `reason`, classified; else "[错误] 服务器拒绝请求 (HTTP <status>)".
[[nodiscard]] std::string refusal_message(const Payload& payload, long status);

// The same as a failure: LauncherTooOld when the text is exactly the refusal
// of an outdated launcher, Server otherwise.
[[nodiscard]] Failure refusal_failure(const Payload& payload, long status);

// The tag the window puts in front of a failure of this kind with this full
// text: "[错误] " on this machine, "[网络] " for the network, the keyword tag
// for the server's answers.
[[nodiscard]] std::string tagged_failure_text(FailureKind kind, std::string_view text);

}  // namespace kelo
