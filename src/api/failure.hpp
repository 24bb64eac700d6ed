// What a failed launcher operation carries: its kind, decided where it arises
// (this machine, the network, the server's own answer, or the server refusing
// this launcher as too old), and its message in the player's words. The
// window tags it by its kind (api/errors.hpp).
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace kelo {

enum class FailureKind {
  Local,           // a folder, a lock, a file, the launcher's own set-up
  Network,         // no genuine answer: the transport failed, or what came was not the server's signed answer
  Server,          // the server's genuine answer refused or made no sense here; its text is all there is
  LauncherTooOld,  // the server refused this launcher as outdated: the update is offered
};

struct Failure {
  FailureKind kind = FailureKind::Local;
  std::string message;

  friend bool operator==(const Failure&, const Failure&) = default;
};

[[nodiscard]] inline std::unexpected<Failure> fail(FailureKind kind, std::string message) {
  return std::unexpected(Failure{kind, std::move(message)});
}

// A step whose failures are all of one kind, its plain message kept.
template <typename T>
[[nodiscard]] std::expected<T, Failure> of_kind(FailureKind kind, std::expected<T, std::string> result) {
  if (!result) return fail(kind, std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace kelo
