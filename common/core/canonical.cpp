#include "core/canonical.hpp"

namespace kelo {

std::string canonical_message(const nlohmann::json& data) {
  // nlohmann's object map is ordered by std::string comparison, which is byte order.
  std::string out;
  bool first = true;
  for (const auto& [name, value] : data.items()) {
    if (!first) out.push_back('&');
    first = false;
    out += name;
    out.push_back('=');
    if (value.is_string()) {
      out += value.get_ref<const std::string&>();
    } else {
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return out;
}

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text,
                                                const nlohmann::json::parser_callback_t& callback) {
  if (!json_nesting_within(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kelo
