#include "core/secret.hpp"

#include <sodium.h>

#include <cstring>

namespace kelo {

void zero_memory(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe_string(std::string& text) {
  // Growing to the capacity touches no allocation; the whole storage is then
  // initialised bytes that may be overwritten.
  text.resize(text.capacity());
  zero_memory(text.data(), text.size());
  text.clear();
}

void SecretText::assign(std::string_view text) {
  wipe();
  grow_to(text.size() + 1);
  std::memcpy(buffer_.data(), text.data(), text.size());
}

void SecretText::wipe() {
  if (!buffer_.empty()) zero_memory(buffer_.data(), buffer_.size());
}

char* SecretText::data() {
  if (buffer_.empty()) buffer_.assign(1, '\0');
  return buffer_.data();
}

void SecretText::grow_to(std::size_t size) {
  if (buffer_.size() < size) buffer_.resize(size, '\0');
}

void SecretText::zero_from(std::size_t offset) {
  if (offset < buffer_.size()) zero_memory(buffer_.data() + offset, buffer_.size() - offset);
}

}  // namespace kelo
