// Password hashes: Argon2id (libargon2) in the self-describing PHC string
// form libsodium writes too, with the interactive cost (64 MiB, 2 passes).
// Each calling thread hashes in an area of its own that it keeps until it
// ends or gives it back, so as many hashes run at once as threads call in:
// the server's hashing pool is the cap.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelo::server {

[[nodiscard]] std::expected<std::string, std::string> hash_password(std::string_view password);

// Constant-time check of a password against a stored hash; false for a
// malformed hash.
[[nodiscard]] bool verify_password(std::string_view password, const std::string& hash);

// Gives back the calling thread's hashing area (its next hash takes a new
// one), for a hashing thread that has been idle a while.
void release_hashing_memory();

// Spends the time of one verification without a real hash, so that an unknown
// account name answers as slowly as a wrong password.
void verify_password_of_nobody(std::string_view password);

// How many hashes and verifications (real ones and stand-ins) this process has
// computed: the Argon2id work done.
[[nodiscard]] std::uint64_t password_hashes();
[[nodiscard]] std::uint64_t password_verifications();

// Constant-time comparison of two secrets of the same length (false otherwise).
[[nodiscard]] bool secret_equal(std::string_view a, std::string_view b);

}  // namespace kelo::server
