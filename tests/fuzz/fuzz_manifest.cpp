// Fuzz target: release manifests. The input is read as a manifest file; an
// object is also signed with the target's key (its `data` member when it has
// one, else the whole object) so the signed form's field checks are reached.
// Whatever is accepted must keep the manifest's rules.
#include <cstddef>
#include <cstdint>

#include "core/limits.hpp"
#include "fuzz_support.hpp"
#include "manifest/manifest.hpp"

using namespace kelo;

namespace {

void check_entry(const ReleaseFileEntry& entry) {
  if (entry.filename.empty() || entry.filename.size() > 160 || entry.filename.find("..") != std::string::npos ||
      entry.filename.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
          std::string::npos) {
    fuzz::broken("file name out of rule");
  }
  if (!is_valid_file_size(entry.size)) fuzz::broken("size out of range");
  if (entry.sha256.size() != 64 || entry.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
    fuzz::broken("digest not 64 lower-case hex digits");
  if (entry.url && !entry.url->starts_with("https://")) fuzz::broken("url not https");
}

void read(std::string_view text) {
  const auto manifest = parse_release_manifest(text, fuzz::public_key_hex());
  if (!manifest) return;
  if (manifest->product.empty() || manifest->version.empty() || manifest->version.size() > 64)
    fuzz::broken("product or version out of rule");
  check_entry(manifest->client);
  if (manifest->launcher) check_entry(*manifest->launcher);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text = fuzz::as_text(bytes, size);
  read(text);
  const auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return 0;
  const auto data = parsed->find("data");
  read(fuzz::signed_envelope(data != parsed->end() && data->is_object() ? *data : *parsed));
  return 0;
}
