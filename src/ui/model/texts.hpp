// Every fixed text the window shows. The font atlas bakes the first screen's
// texts up front (font_book.cpp) and any other text when it is first shown.
#pragma once

#include <string_view>

namespace kelo::ui::text {

// Shell
inline constexpr std::string_view READY = "已就绪";
inline constexpr std::string_view HEADER = "KELO / YOUR NEXT WORLD";
inline constexpr std::string_view TOGGLE_THEME_TIP = "切换昼夜主题";
inline constexpr std::string_view CLOSE_TIP = "关闭登录器";
inline constexpr std::string_view LOGO_LETTER = "K";
inline constexpr std::string_view WORD_MARK = "Kelo";
inline constexpr std::string_view TAGLINE = "Make room to play.";
inline constexpr std::string_view SLOGAN = "你的世界，即刻启程。";
inline constexpr std::string_view GAME_LINE = "MINECRAFT / FABRIC";
inline constexpr std::string_view SECURE_LINE = "加密连接 · 完整性校验";
inline constexpr std::string_view LAUNCHER_PREFIX = "LAUNCHER  /  ";
inline constexpr std::string_view PLATFORM_LINE = "WINDOWS 10+";
// The launcher's own update, in the brand column's foot.
inline constexpr std::string_view UPDATE_FOUND_PREFIX = "发现新版本 ";
inline constexpr std::string_view UPDATE_REQUIRED = "登录器需要更新";
inline constexpr std::string_view UPDATE_NOW = "立即更新";
inline constexpr std::string_view UPDATE_CHECK_FAILED = "检查更新失败";
inline constexpr std::string_view UPDATING = "正在更新登录器…";
inline constexpr std::string_view LAUNCHER_CURRENT = "登录器已是最新版本";
inline constexpr std::string_view REQUIRED_UPDATE_MISSING =
    "服务器要求更新登录器，但尚未发布更新的版本，请联系服务器运营方";
inline constexpr std::string_view UPDATE_BUSY = "更新登录器中…";
inline constexpr std::string_view UPDATE_FAILED_PREFIX = "登录器更新失败: ";
// Prefix and suffix carry their own spacing: around a value X they read "登录器已更新到 X · 新版本已启动".
inline constexpr std::string_view UPDATED_PREFIX = "登录器已更新到 ";
inline constexpr std::string_view UPDATED_SUFFIX = " · 新版本已启动";
inline constexpr std::string_view LOGIN_TITLE = "欢迎回来";
inline constexpr std::string_view LOGIN_SUBTITLE = "登录账号，安装你的专属客户端。";
inline constexpr std::string_view SIGNUP_TITLE = "免费注册";
inline constexpr std::string_view SIGNUP_SUBTITLE = "创建一个免费账号，几秒钟就好。";
inline constexpr std::string_view MAIN_TITLE = "准备好出发";
inline constexpr std::string_view MAIN_SUBTITLE = "选择版本与目录，完成客户端安装。";

// Tasks
inline constexpr std::string_view START_FAILED = "无法启动操作: ";
inline constexpr std::string_view INTERRUPTED = "操作意外中断，请重试；安装操作需重新登录。";
inline constexpr std::string_view FONTS_INSTALLED = "Anthropic Serif 及中文回退字体已安装 · 重启游戏生效";
inline constexpr std::string_view FONTS_FAILED_PREFIX = "字体未完成: ";
// A retry on its own is possible because font_repair_enabled asks for a folder and an idle state,
// not for a token.
inline constexpr std::string_view FONTS_FAILED_SUFFIX = " · 关闭游戏后可单独重试";
inline constexpr std::string_view INSTALL_FAILED_PREFIX = "安装失败: ";
// It asks for a new login because start_install has already taken the token out of the state,
// whatever the outcome.
inline constexpr std::string_view INSTALL_FAILED_SUFFIX = " · 请重新登录后重试";
inline constexpr std::string_view CLIENT_ONLY_PREFIX = "客户端已安装；字体未完成: ";
// The quoted words are part of the FONTS_ONLY button's text; if that button is renamed, this must
// follow.
inline constexpr std::string_view CLIENT_ONLY_SUFFIX = " · 可单独重试“下载 / 修复字体”";
inline constexpr std::string_view LOGGED_IN = "登录成功";
inline constexpr std::string_view INSTALLED_PREFIX = "安装完成: ";
inline constexpr std::string_view INSTALLED_SUFFIX = " · 重启游戏生效";

// Login and sign-up
inline constexpr std::string_view ACCOUNT = "账号";
// Passed as the hint of the account field on both the login and the sign-up form.
inline constexpr std::string_view ACCOUNT_HINT = "输入账号";
inline constexpr std::string_view PASSWORD = "密码";
inline constexpr std::string_view PASSWORD_HINT = "输入密码";
inline constexpr std::string_view LOGIN_BUSY = "登录中…";
inline constexpr std::string_view LOGIN_BUTTON = "登录账号";
inline constexpr std::string_view TO_SIGNUP = "免费注册（送 Jink 整活客户端） →";
inline constexpr std::string_view LOGGING_IN = "正在登录…";
// States the same limits as ACCOUNT_RULE and the MIN_ACCOUNT and MAX_ACCOUNT constants in
// login_actions.cpp.
inline constexpr std::string_view SIGNUP_ACCOUNT = "账号（3-16 位字母/数字/下划线）";
// The minimum of 6 is enforced by signup_enabled; no separate hint appears for a shorter password,
// the button just stays disabled.
inline constexpr std::string_view SIGNUP_PASSWORD = "密码（至少 6 位）";
inline constexpr std::string_view SIGNUP_CONFIRM = "确认密码";
inline constexpr std::string_view MISMATCH = "两次输入的密码不一致";
inline constexpr std::string_view SIGNUP_BUSY = "注册中…";
inline constexpr std::string_view SIGNUP_BUTTON = "免费注册";
inline constexpr std::string_view SIGNING_UP = "正在注册…";
inline constexpr std::string_view TO_LOGIN = "← 返回登录";

// Install screen
inline constexpr std::string_view VERSION_LABEL = "游戏版本";
inline constexpr std::string_view FOLDER_LABEL = "安装位置（mods 文件夹）";
inline constexpr std::string_view BROWSE = "浏览";
inline constexpr std::string_view FONTS_CHECKBOX = "安装 Anthropic Serif 字体（含中文回退）";
inline constexpr std::string_view FONTS_NOTE = "常规 / 半粗 / 粗体 · 首次约 25 MB · 重启游戏生效";
inline constexpr std::string_view FONTS_ONLY = "仅下载 / 修复字体";
inline constexpr std::string_view DOWNLOADING = "下载中…";
inline constexpr std::string_view PROCESSING = "处理中…";
inline constexpr std::string_view INSTALL = "下载并安装";
inline constexpr std::string_view INSTALL_NOT_READY = "下载并安装（需就绪）";
inline constexpr std::string_view NEED_LOGIN_HINT = "安装前请重新登录（每次下载会消耗一次登录票据）。";
inline constexpr std::string_view NEED_FOLDER_HINT = "请选择 mods 安装目录。";
inline constexpr std::string_view RELOGIN_LINK = "重新登录以继续安装 →";
inline constexpr std::string_view OPEN_FOLDER = "打开 mods 目录";
inline constexpr std::string_view LOG_OUT = "退出登录";
inline constexpr std::string_view PREPARING_INSTALL = "正在准备安装…";
inline constexpr std::string_view CHECKING_FONTS = "正在检查 Anthropic Serif 字体…";
inline constexpr std::string_view BLOCKED_NO_TOKEN = "[会话] 安装票据已用完或未登录，请重新登录后再点“下载并安装”";
inline constexpr std::string_view BLOCKED_NO_FOLDER = "[错误] 请先选择 mods 安装目录";
inline constexpr std::string_view OPEN_FAILED = "无法打开目录: ";
inline constexpr std::string_view NO_FILE_MANAGER = "未找到可用的文件管理器";
inline constexpr std::string_view PATH_SEPARATOR = " · ";
inline constexpr std::string_view PLEASE_LOGIN = "请登录";
inline constexpr std::string_view PLEASE_SIGN_UP = "请填写注册信息";
// The server's own rules for accounts and passwords, shown before a request.
inline constexpr std::string_view ACCOUNT_RULE = "账号须为 3-16 位字母、数字或下划线";
inline constexpr std::string_view PASSWORD_TOO_LONG = "密码过长（最多 1024 字节）";
// The game version the server keeps current: listed first, and labelled so.
inline constexpr std::string_view LATEST_GAME_VERSION = "1.21.11";
// version_label returns this for exactly "1.21.11" and LABEL_SYNCED for "1.21.1"; the number shown
// is typed in here, not derived from the version.
inline constexpr std::string_view LABEL_LATEST = "1.21.11 · 持续更新";
inline constexpr std::string_view LABEL_SYNCED = "1.21.1 · 按需同步";
inline constexpr std::string_view PICKER_MISSING = "无法打开文件夹选择器: 请安装 zenity 或 kdialog，或直接输入路径";
inline constexpr std::string_view PICKER_FAILED = "无法打开文件夹选择器: ";

// Tags the error classification puts in front of failures.
inline constexpr std::string_view TAGS = "[密码错误] [封禁] [限流] [网络] [会话] [错误] ";
}  // namespace kelo::ui::text
