// The refusal texts the account server answers with. The launcher shows them
// as they come, and refuses a malformed download ticket with the server's own
// words (TICKET_FORMAT).
#pragma once

#include <string_view>

namespace kelo::refusals {

inline constexpr std::string_view BAD_CREDENTIALS = "账号或密码错误";
inline constexpr std::string_view LOCKED = "登录失败次数过多，账号已锁定，请 15 分钟后再试";
inline constexpr std::string_view BANNED = "该账号已被封禁，请联系管理员";
inline constexpr std::string_view TOKEN_UNKNOWN = "登录票据无效或已使用，请重新登录";
inline constexpr std::string_view TOKEN_EXPIRED = "登录票据已过期，请重新登录";
inline constexpr std::string_view NO_RELEASE = "服务器暂无可安装的版本，请稍后再试";
inline constexpr std::string_view UNKNOWN_VERSION = "所选版本不存在，请重新登录后刷新版本列表";
inline constexpr std::string_view OLD_LAUNCHER = "登录器版本不受支持，请更新登录器后重试";
// A download request from a launcher older than the node's minimum: the very
// text the launcher shows when a ticket names another launcher version, so the
// player is offered the update either way.
inline constexpr std::string_view LAUNCHER_TOO_OLD = "下载通道与当前登录器版本不匹配，请更新登录器后重试";
inline constexpr std::string_view NO_LAUNCHER = "服务器暂未发布该平台的登录器";
inline constexpr std::string_view BAD_INSTALL_FP = "安装目录指纹无效";
inline constexpr std::string_view TICKET_FORMAT = "下载票据格式无效，请重新登录";
inline constexpr std::string_view TICKET_UNKNOWN = "下载票据无效，请重新登录后重试";
inline constexpr std::string_view TICKET_EXPIRED = "下载票据已过期，请重新登录后重试";
inline constexpr std::string_view TICKET_USED_UP = "下载票据已用完，请重新登录后重试";
inline constexpr std::string_view TOO_FAST = "请求过于频繁，请稍后再试";
inline constexpr std::string_view NAME_TAKEN = "该账号已被注册";
inline constexpr std::string_view UNAVAILABLE = "服务暂不可用，请稍后再试";  // the node has no database
inline constexpr std::string_view INTERNAL = "服务器内部错误，请稍后再试";
inline constexpr std::string_view WITHDRAWN = "该版本已下架，请重新登录后刷新版本列表";

}  // namespace kelo::refusals
