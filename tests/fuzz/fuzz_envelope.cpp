// Fuzz target: the reader of signed answers. The input is an answer's body as
// a server might send it; when it holds a `data` object, that object is also
// signed with the target's key and read again, so the checks behind the
// signature (member types, refusal, status) are reached too.
#include <cstddef>
#include <cstdint>

#include "api/client.hpp"
#include "fuzz_support.hpp"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text = fuzz::as_text(bytes, size);
  const auto& key = fuzz::signing_key().public_key;
  for (const long status : {200L, 403L}) {
    if (const auto got = verify_signed_answer(text, status, key)) {
      if (status != 200 || text_field(*got, "ok") != "true") fuzz::broken("accepted an answer that is not accepted");
    }
  }

  const auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return 0;
  const auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_object()) return 0;
  const std::string body = fuzz::signed_envelope(*data);
  if (body.size() > 65'536) return 0;
  bool all_strings = true;
  for (const auto& [name, value] : data->items()) all_strings = all_strings && value.is_string();
  const auto ok = data->find("ok");
  const bool accepted = all_strings && ok != data->end() && *ok == "true";
  for (const long status : {200L, 302L}) {
    const auto got = verify_signed_answer(body, status, key);
    if (got.has_value() != (accepted && status == 200)) fuzz::broken("signed answer judged wrongly");
    if (got && got->size() != data->size()) fuzz::broken("payload lost members");
  }
  return 0;
}
