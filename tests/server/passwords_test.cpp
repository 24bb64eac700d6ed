// Password hashes at the production cost: hashes written by earlier builds
// (through libsodium) still verify, new ones carry the production parameters
// in the same string form, malformed ones never verify, and threads hashing
// at once in their own areas do not mix their work.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <thread>
#include <vector>

#include "service/passwords.hpp"

namespace kelo::test {
namespace {

struct StoredRow {
  const char* password;
  const char* hash;
};

// Written by crypto_pwhash_argon2id_str at the interactive cost, at the
// smallest cost (the test suite's), and at another cost.
const StoredRow STORED[] = {
    {"correct horse",
     "$argon2id$v=19$m=65536,t=2,p=1$01i2Q/lcQa9pPcbMuMoTSQ$sWU0hrFpOz1eLcO5SeUhb98U98+odNoc2bp0x2qLJPk"},
    {"", "$argon2id$v=19$m=65536,t=2,p=1$43nw8I8g7IZVLgW0W5q7LQ$Ai0B/IqVlXJF4Aq4lt/e+drQgbOlsJmSkdwJs37hkIg"},
    {"密码 with ünïcode",
     "$argon2id$v=19$m=65536,t=2,p=1$YNpMlaTPHw3rMyNRejsG7Q$WQk4+QzmGBL3qHlJGhtQff8xkbLUfWV9X5LTqH06czs"},
    {"correct horse", "$argon2id$v=19$m=8,t=1,p=1$joa8cYY6dFG1jTUIzZRVCw$8IlJA1LuwsFiM6aMokjKvLXl/NLl4fvUR1D6nI+b3m0"},
    {"密码 with ünïcode",
     "$argon2id$v=19$m=8,t=1,p=1$YybQYDM5M+b2WI3+zaDq6Q$1EaayNQ/BnRsQyuruYuiLcoDdgD+eAkQ8160qqaNhMM"},
    {"x", "$argon2id$v=19$m=32768,t=3,p=1$EvgzyaOBlggsxk0b1r+K5A$W4YWuO4atGKuF2Lw5wVyNTFASRGXa1i38m6DGmziXVE"},
};

TEST(Passwords, HashesStoredByEarlierBuildsStillVerify) {
  for (const auto& row : STORED) {
    SCOPED_TRACE(row.hash);
    EXPECT_TRUE(server::verify_password(row.password, row.hash));
    EXPECT_FALSE(server::verify_password(std::string(row.password) + "!", row.hash));
    std::string other = row.hash;
    other[other.size() - 2] = other[other.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(server::verify_password(row.password, other));
  }
}

TEST(Passwords, NewHashesCarryTheProductionCostInTheSameForm) {
  ASSERT_GE(sodium_init(), 0);
  auto first = server::hash_password("correct horse");
  auto second = server::hash_password("correct horse");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  const std::string prefix = "$argon2id$v=19$m=65536,t=2,p=1$";
  ASSERT_TRUE(first->starts_with(prefix)) << *first;
  // A 16-byte salt and a 32-byte hash, base64 without padding.
  EXPECT_EQ(first->size(), prefix.size() + 22 + 1 + 43) << *first;
  EXPECT_NE(*first, *second);  // a salt of its own each
  EXPECT_TRUE(server::verify_password("correct horse", *first));
  EXPECT_FALSE(server::verify_password("correct horsf", *first));
  // libsodium reads it as its own, at its interactive cost.
  EXPECT_EQ(crypto_pwhash_argon2id_str_verify(first->c_str(), "correct horse", 13), 0);
  EXPECT_EQ(crypto_pwhash_argon2id_str_needs_rehash(first->c_str(), crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                                    crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE),
            0);
}

TEST(Passwords, MalformedHashesNeverVerify) {
  const std::string good = STORED[3].hash;  // "correct horse" at m=8,t=1,p=1
  ASSERT_TRUE(server::verify_password("correct horse", good));
  const std::string salt_and_hash = "$joa8cYY6dFG1jTUIzZRVCw$8IlJA1LuwsFiM6aMokjKvLXl/NLl4fvUR1D6nI+b3m0";
  const std::string rows[] = {
      "",
      "$argon2i$v=19$m=8,t=1,p=1" + salt_and_hash,
      "$argon2id$v=16$m=8,t=1,p=1" + salt_and_hash,
      "$argon2id$v=19$m=08,t=1,p=1" + salt_and_hash,
      "$argon2id$v=19$m=8,t=0,p=1" + salt_and_hash,
      "$argon2id$v=19$m=8,t=1,p=2" + salt_and_hash,  // below 8 KiB per lane
      "$argon2id$v=19$m=8,t=1,p=0" + salt_and_hash,
      "$argon2id$v=19$t=1,m=8,p=1" + salt_and_hash,
      "$argon2id$v=19$m=8,t=1,p=1,x=1" + salt_and_hash,
      "$argon2id$v=19$m=8,t=1,p=1$joa8cYY6dFG1jTUIzZRVCw",
      "$argon2id$v=19$m=8,t=1,p=1$joa8cYY6dFG1jTUIzZRVCw$8IlJA1LuwsFiM6aMokjKvLXl/NLl4fvUR1D6nI+b3m0=",
      "$argon2id$v=19$m=8,t=1,p=1$joa8cYY6dFG1jTUIzZRVCw$8IlJA1LuwsFiM6aMokjKvLXl/NLl4fvUR1D6nI+b3m0$",
      "$argon2id$v=19$m=8,t=1,p=1$joa8cY$8IlJA1LuwsFiM6aMokjKvLXl/NLl4fvUR1D6nI+b3m0",  // salt too short
      good.substr(0, good.size() - 1),
      "$argon2id$v=19$m=99999999,t=1,p=1" + salt_and_hash,  // beyond what this server hashes
  };
  for (const auto& row : rows) EXPECT_FALSE(server::verify_password("correct horse", row)) << row;
}

// Each thread reuses its own area from hash to hash (or a new one after it
// gave the area back); threads at once, and a thread's later hashes, still
// come out right.
TEST(Passwords, ThreadsHashingAtOnceKeepTheirWorkApart) {
  constexpr int THREADS = 4;
  constexpr int EACH = 2;
  std::vector<std::vector<std::string>> made(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < EACH; ++i) {
        auto hash = server::hash_password("password " + std::to_string(t) + "/" + std::to_string(i));
        made[t].push_back(hash ? *hash : std::string());
        // A stored hash of another cost, in between, on the same thread.
        made[t].push_back(server::verify_password(STORED[5].password, STORED[5].hash) ? "ok" : "failed");
        // An idle hashing thread gives its area back; the next hash takes a new one.
        if (i == 0 && t % 2 == 0) server::release_hashing_memory();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < EACH; ++i) {
      const std::string& hash = made[t][2 * i];
      EXPECT_TRUE(server::verify_password("password " + std::to_string(t) + "/" + std::to_string(i), hash)) << hash;
      EXPECT_FALSE(
          server::verify_password("password " + std::to_string((t + 1) % THREADS) + "/" + std::to_string(i), hash));
      EXPECT_EQ(made[t][2 * i + 1], "ok");
    }
  }
}

}  // namespace
}  // namespace kelo::test
