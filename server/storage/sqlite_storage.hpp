// The embedded storage backend: one SQLite file in the data directory, in WAL
// mode, with a schema version and migrations. Foreign keys are on once the
// schema is up to date, so a row that names an account goes with it; account
// ids are never given twice. Statements use bound parameters only. One
// connection per process, used under a mutex; other processes (the operator
// commands next to a running server) wait on SQLite's busy timeout.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/storage.hpp"

namespace kelo::server {

// The schema version this build writes; a database of a later version is refused.
inline constexpr int SQLITE_SCHEMA_VERSION = 6;

// Opens or creates the database and brings its schema up to date. Before the
// schema of a database with data in it is changed, a consistent copy is put
// beside it (sqlite_schema_copy, private to its owner); a database of a newer
// schema is refused with what to run instead.
[[nodiscard]] std::expected<std::unique_ptr<Storage>, std::string> open_sqlite_storage(
    const std::filesystem::path& path);

// Where the copy of the database at `path` taken at schema `version`, before
// a newer build moved it on, is kept: <path>.schema-<version>.bak.
[[nodiscard]] std::filesystem::path sqlite_schema_copy(const std::filesystem::path& path, int version);

}  // namespace kelo::server
