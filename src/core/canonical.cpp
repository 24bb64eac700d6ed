/*
 * Writes a JSON object as one deterministic text and parses text into JSON, reporting malformed
 * input through the return value, not an exception.
 */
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
      // The replace handler turns invalid UTF-8 in a nested string into U+FFFD, where dump would
      // otherwise throw.
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return out;
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace kelo
