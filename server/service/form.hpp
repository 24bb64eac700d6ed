// Strict reading of application/x-www-form-urlencoded bodies. The WHATWG
// parser accepts anything; the server accepts only what a well-behaved client
// sends: name=value pairs joined by "&", "+" for space, "%XX" escapes, UTF-8
// text, each name at most once.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace kelo::server {

using Form = std::map<std::string, std::string, std::less<>>;

inline constexpr std::size_t MAX_FORM_FIELDS = 16;

// The fields, or an English description of the first fault (for the log).
[[nodiscard]] std::expected<Form, std::string> parse_form_strict(std::string_view body);

// The field's value, or empty when absent.
[[nodiscard]] std::string form_value(const Form& form, std::string_view name);

}  // namespace kelo::server
