// Opens the storage an operator chose: SQLite in the data directory unless a
// PostgreSQL database is named (--database postgresql://...).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/storage.hpp"

namespace kelo::server {

// `database` empty: the SQLite file `sqlite_path`; a postgresql:// URI: that
// database; anything else is refused.
[[nodiscard]] std::expected<std::unique_ptr<Storage>, std::string> open_chosen_storage(
    const std::filesystem::path& sqlite_path, const std::string& database, const DatabaseWait& wait = {});

}  // namespace kelo::server
