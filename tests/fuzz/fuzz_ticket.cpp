// Fuzz target: the download ticket as the install step reads it. A JSON object
// input is the `data` of an answer, signed with the target's key and read
// through the signed-answer checks; any other input is taken as lines
// name=value forming the verified payload directly.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "api/client.hpp"
#include "core/limits.hpp"
#include "fuzz_support.hpp"
#include "install/install.hpp"

using namespace kelo;

namespace {

Payload payload_from_lines(std::string_view text) {
  Payload payload;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    payload.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return payload;
}

void check(const Payload& payload) {
  const DownloadTicket ticket = read_download_ticket(payload);
  if (check_client_filename(ticket.filename)) {
    if (ticket.filename.find_first_of("/\\:") != std::string::npos || ticket.filename.find("..") != std::string::npos)
      fuzz::broken("a file name that leaves the folder passed");
  }
  if (check_size_and_digest(ticket.size, ticket.sha256)) {
    if (!is_valid_file_size(ticket.size) || ticket.sha256.size() != 64) fuzz::broken("size or digest out of rule");
  }
  if (check_ticket("客户端", ticket.dl) && ticket.dl.size() != 64) fuzz::broken("ticket out of rule");
  // A size is its decimal text, with at most a leading "+" and leading zeros besides.
  if (ticket.size != 0) {
    std::string_view spelled = payload.at("size");
    if (spelled.starts_with('+')) spelled.remove_prefix(1);
    spelled.remove_prefix(std::min(spelled.find_first_not_of('0'), spelled.size()));
    if (spelled != std::to_string(ticket.size)) fuzz::broken("size read from other text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text = fuzz::as_text(bytes, size);
  const auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) {
    check(payload_from_lines(text));
    return 0;
  }
  const std::string body = fuzz::signed_envelope(*parsed);
  if (body.size() > 65'536) return 0;
  if (const auto payload = verify_signed_answer(body, 200, fuzz::signing_key().public_key)) check(*payload);
  return 0;
}
