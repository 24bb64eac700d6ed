/*
 * Checks and converts an operator's payload first, then signs the result, so the signature covers
 * the string form and not the numbers as they were typed.
 */
#include "cli/sign_manifest.hpp"

#include "core/canonical.hpp"
#include "core/text.hpp"

namespace kelo::server {

std::expected<std::string, std::string> sign_manifest(const std::string& payload_text, const Ed25519KeyPair& key) {
  auto payload = parse_json_strict(payload_text);
  if (!payload || !payload->is_object()) return std::unexpected(std::string("manifest payload must be a JSON object"));
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [name, value] : payload->items()) {
    if (value.is_string()) {
      data[name] = value;
    } else if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
      // The number 12 becomes the string "12", while -1, 1.5, true, null or a nested value ends in
      // the error below.
      data[name] = value.dump();
    } else {
      return std::unexpected("manifest member \"" + name +
                             "\" must be a string or a whole number: a signed manifest holds only strings");
    }
  }
  // Only data is signed; sig stays outside it, so a verifier rebuilds the canonical text from data
  // alone.
  const auto sig = ed25519_sign(key, canonical_message(data));
  nlohmann::json signed_form = {{"data", data}, {"sig", to_hex(sig)}};
  return signed_form.dump(2) + "\n";
}

}  // namespace kelo::server
