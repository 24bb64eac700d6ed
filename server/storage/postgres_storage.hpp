// The storage backend that several servers share: a PostgreSQL database
// reached with libpq, with a schema version and migrations. Release and font
// contents live in the database too (1 MiB bytea chunks named by SHA-256), so
// no node needs a shared file system.
//
// Every step that must hold when two servers race is one statement or one
// transaction at READ COMMITTED: a name is claimed by a unique index on its
// ASCII-folded form (INSERT ... ON CONFLICT DO NOTHING), a failure is counted
// by one UPDATE ... RETURNING (the row lock makes the second racer re-read the
// first one's count), a login token is consumed by DELETE ... RETURNING (only
// one racer gets the row), a ticket's use by a conditional UPDATE ...
// RETURNING, a rate bucket by one upsert whose update is conditional; a login
// attempt is reserved and finished in transactions that first lock the
// account's row (SELECT ... FOR UPDATE), so every server sees the failures and
// the attempts in flight of the others. Statements use bound parameters only.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "storage/storage.hpp"

namespace kelo::server {

// The schema version this build writes; a database of a later version is refused.
inline constexpr int POSTGRES_SCHEMA_VERSION = 5;

// Bytes per stored chunk of a file.
inline constexpr std::size_t BLOB_CHUNK_BYTES = 1 << 20;

// Connections kept open per process; callers beyond that wait for one.
inline constexpr std::size_t POSTGRES_POOL_SIZE = 8;

// Whether a --database value names a PostgreSQL database (a postgresql:// or
// postgres:// URI).
[[nodiscard]] bool is_postgres_url(std::string_view text);

// The URI without its password, for messages and logs.
[[nodiscard]] std::string redacted_postgres_url(std::string_view text);

// Connects, and creates or brings the schema up to date (one server at a
// time, under an advisory lock).
// With `wait.report` set, a database that cannot be reached is waited for.
[[nodiscard]] std::expected<std::unique_ptr<Storage>, std::string> open_postgres_storage(const std::string& url,
                                                                                         const DatabaseWait& wait = {});

}  // namespace kelo::server
