#include "storage/redact.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kelo::server {
namespace {

constexpr std::string_view MASK = "***";

char lower(char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); }

bool ends_token(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0 || ch == '"' || ch == '\''; }

// Where each URI's user information holds a password: [first, last) spans.
std::vector<std::pair<std::size_t, std::size_t>> userinfo_passwords(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t pos = text.find("://"); pos != std::string_view::npos; pos = text.find("://", pos + 3)) {
    const std::size_t start = pos + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_token(text[end])) ++end;
    const std::string_view token = text.substr(start, end - start);
    // The user information ends at the last "@" before the query (a password
    // may hold "@" or "/" that were not percent-encoded).
    const std::string_view before_query = token.substr(0, token.find('?'));
    const std::size_t at = before_query.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = before_query.find(':');
    if (colon == std::string_view::npos || colon > at) continue;
    spans.emplace_back(start + colon + 1, start + at);
  }
  return spans;
}

// Where each `...password=value` (URI query or keyword form) has its value.
std::vector<std::pair<std::size_t, std::size_t>> keyword_passwords(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::string folded(text);
  std::ranges::transform(folded, folded.begin(), lower);
  for (std::size_t pos = folded.find("password"); pos != std::string::npos; pos = folded.find("password", pos + 8)) {
    std::size_t i = pos + 8;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t end = i;
    if (i < text.size() && text[i] == '\'') {  // quoted, with \' and \\ inside
      for (end = i + 1; end < text.size() && text[end] != '\''; ++end) {
        if (text[end] == '\\') ++end;
      }
      end = std::min(end + 1, text.size());
    } else {
      while (end < text.size() && !ends_token(text[end]) && text[end] != '&') ++end;
    }
    if (end > i) spans.emplace_back(i, end);
  }
  return spans;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& secret) {
  // Very short passwords would mask ordinary words; the spans above catch them where they are written.
  if (secret.size() < 4) return;
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + MASK.size())) {
    text.replace(pos, secret.size(), MASK);
  }
}

}  // namespace

std::string redacted_database_text(std::string_view text) {
  auto spans = userinfo_passwords(text);
  const auto keywords = keyword_passwords(text);
  spans.insert(spans.end(), keywords.begin(), keywords.end());
  std::ranges::sort(spans);
  std::string out;
  std::size_t done = 0;
  for (const auto& [first, last] : spans) {
    if (first < done) continue;  // inside a span masked already
    out.append(text.substr(done, first - done));
    out.append(MASK);
    done = last;
  }
  out.append(text.substr(std::min(done, text.size())));
  return out;
}

std::string redacted_database_message(std::string_view message, std::string_view url) {
  std::string out = redacted_database_text(message);
  auto spans = userinfo_passwords(url);
  const auto keywords = keyword_passwords(url);
  spans.insert(spans.end(), keywords.begin(), keywords.end());
  for (const auto& [first, last] : spans) {
    std::string_view secret = url.substr(first, last - first);
    if (secret.size() >= 2 && secret.front() == '\'' && secret.back() == '\'') {
      secret = secret.substr(1, secret.size() - 2);
    }
    replace_all(out, std::string(secret));
    replace_all(out, percent_decoded(secret));
  }
  return out;
}

}  // namespace kelo::server
