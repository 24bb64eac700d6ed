// Tags on error texts, so a wrong password, a ban, a rate limit, a network
// fault and an expired login can be told apart at a glance.
#pragma once

#include <string>
#include <string_view>

#include "api/client.hpp"

namespace kelo {

// The trimmed text behind a bracketed tag chosen by its keywords
// ("[密码错误] ", "[封禁] ", "[限流] ", "[网络] ", "[会话] ", "[错误] "); a text
// that already starts with a tag is returned trimmed; an empty one becomes
// "[错误] 未知错误".
[[nodiscard]] std::string classify_error(std::string_view text);

// The message for a correctly signed refusal: the server's `msg`, else its
// `reason`, classified; else "[错误] 服务器拒绝请求 (HTTP <status>)".
[[nodiscard]] std::string refusal_message(const Payload& payload, long status);

}  // namespace kelo
