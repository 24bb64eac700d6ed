// Text that must not outlive its use (passwords, the login token): every byte
// buffer it ever occupied is overwritten with zeros before it is released.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

// Overwrites memory in a way the compiler may not drop.
void zero_memory(void* data, std::size_t size);

// Zeros the whole storage of a std::string (including spare capacity) and empties it.
void wipe_string(std::string& text);

// Allocator whose deallocate zeros the block first, so reallocation and
// destruction leave nothing behind.
template <typename T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>& /*other*/) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    zero_memory(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const ZeroingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// A NUL-terminated UTF-8 text in a buffer that is never shrunk in place:
// the bytes after the terminator are zero, so the text field that edits it
// (and reallocates it through grow_to) leaves no stale characters around.
class SecretText {
 public:
  SecretText() : buffer_(1, '\0') {}
  explicit SecretText(std::string_view text) : SecretText() { assign(text); }
  SecretText(const SecretText& other) : SecretText() { assign(other.view()); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretText(SecretText&& other) noexcept : buffer_(std::move(other.buffer_)) { other.buffer_.clear(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      buffer_.swap(other.buffer_);
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  [[nodiscard]] std::string_view view() const { return buffer_.empty() ? std::string_view() : buffer_.data(); }
  [[nodiscard]] std::size_t size() const { return view().size(); }
  [[nodiscard]] bool empty() const { return buffer_.empty() || buffer_[0] == '\0'; }

  // Replaces the text (the old bytes are zeroed first).
  void assign(std::string_view text);
  // Overwrites every byte with zero; the text is then empty.
  void wipe();

  // The editable buffer for a text field: data() holds capacity() bytes, the
  // text ends at the first NUL.
  [[nodiscard]] char* data();
  [[nodiscard]] std::size_t capacity() const { return buffer_.size(); }
  // Grows the buffer to at least `size` bytes (the old buffer is zeroed when freed).
  void grow_to(std::size_t size);
  // Zeros the bytes from `offset` to the end (before a shorter text is written).
  void zero_from(std::size_t offset);

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.view() == b.view(); }

 private:
  std::vector<char, ZeroingAllocator<char>> buffer_;
};

}  // namespace kelo
