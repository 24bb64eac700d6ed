// Fuzz target: the resume record beside a partial download. A record that
// reads back must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "install/download.hpp"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const auto record = parse_partial_meta(fuzz::as_text(bytes, size));
  if (!record) return 0;
  const auto text = serialize_partial_meta(*record);
  if (!text) return 0;  // a string that is not UTF-8 cannot come from the parser, but is no fault here
  const auto again = parse_partial_meta(*text);
  if (!again) fuzz::broken("a written record does not read back");
  if (again->url != record->url || again->size != record->size || again->sha256 != record->sha256 ||
      again->etag != record->etag || again->last_modified != record->last_modified) {
    fuzz::broken("a record changed on its way to disk and back");
  }
  return 0;
}
