// Database passwords kept out of everything the server prints: start-up lines,
// error messages, logs. Every way a password can be written for libpq is
// masked: the user information of a URI (postgresql://user:secret@host), a
// query parameter (?password=secret, &sslpassword=...), and the keyword form
// (password=secret, password='a secret').
#pragma once

#include <string>
#include <string_view>

namespace kelo::server {

// `text` with every password in it replaced by ***.
[[nodiscard]] std::string redacted_database_text(std::string_view text);

// A message about the database `url` (libpq's own, which may quote parts of
// the connection string): redacted as above, and the URI's password removed
// wherever it appears, as written or percent-decoded.
[[nodiscard]] std::string redacted_database_message(std::string_view message, std::string_view url);

}  // namespace kelo::server
