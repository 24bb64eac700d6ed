/*
 * Turns a form body into a map of decoded names and values, or stops at the first fault.
 * parse_form_strict cuts the body at "&" and each piece at its first "=", then passes both halves
 * to decode_component, which undoes the escapes and checks the resulting text.
 */
#include "service/form.hpp"

#include "core/text.hpp"

namespace kelo::server {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" has size 3 and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::unexpected(std::string("truncated escape"));
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(std::string("malformed escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e || c == '=') {
      // Raw spaces, controls and non-ASCII bytes are escaped by every
      // serialiser; an unescaped "=" inside a component is ambiguous.
      return std::unexpected(std::string("unescaped character"));
    } else {
      out.push_back(c);
    }
  }
  // Checked on the decoded text, since one character may span several escapes: "%C3%A9" is valid
  // only once both bytes are joined.
  if (to_valid_utf8(out) != out) return std::unexpected(std::string("not UTF-8"));
  if (out.find('\0') != std::string::npos) return std::unexpected(std::string("NUL character"));
  return out;
}

}  // namespace

std::expected<Form, std::string> parse_form_strict(std::string_view body) {
  Form form;
  // Without this, an empty body would reach the loop as one empty pair and be refused.
  if (body.empty()) return form;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = body.find('&', start);
    const std::string_view pair = body.substr(start, end == std::string_view::npos ? body.size() - start : end - start);
    // Only the first "=" separates, so "a=b=c" yields the value "b=c", which decode_component
    // refuses. A trailing "&" leaves an empty last pair, refused as well.
    const std::size_t eq = pair.find('=');
    if (pair.empty()) return std::unexpected(std::string("empty field"));
    if (eq == std::string_view::npos) return std::unexpected(std::string("field without \"=\""));
    auto name = decode_component(pair.substr(0, eq));
    if (!name) return std::unexpected("field name: " + name.error());
    auto value = decode_component(pair.substr(eq + 1));
    if (!value) return std::unexpected("field \"" + *name + "\": " + value.error());
    if (name->empty()) return std::unexpected(std::string("empty field name"));
    // Tested before inserting, so sixteen fields pass and a seventeenth fails, even when it
    // repeats a name.
    if (form.size() == MAX_FORM_FIELDS) return std::unexpected(std::string("too many fields"));
    if (!form.emplace(std::move(*name), std::move(*value)).second) {
      return std::unexpected(std::string("repeated field"));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return form;
}

std::string form_value(const Form& form, std::string_view name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

}  // namespace kelo::server
