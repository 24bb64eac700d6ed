/*
 * Picks the storage by the text of database: empty opens SQLite, a PostgreSQL URI opens that
 * database with the given wait, and other text is refused, quoted in redacted form because it may
 * hold a password.
 */
#include "storage/open_storage.hpp"

#include "storage/postgres_storage.hpp"
#include "storage/sqlite_storage.hpp"

namespace kelo::server {

std::expected<std::unique_ptr<Storage>, std::string> open_chosen_storage(const std::filesystem::path& sqlite_path,
                                                                         const std::string& database,
                                                                         const DatabaseWait& wait) {
  if (database.empty()) return open_sqlite_storage(sqlite_path);
  if (is_postgres_url(database)) return open_postgres_storage(database, wait);
  return std::unexpected("--database must be a postgresql:// URI (found \"" + redacted_postgres_url(database) + "\")");
}

}  // namespace kelo::server
