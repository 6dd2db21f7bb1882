// A growable byte buffer for captured output.
//
// Backed by an anonymous mapping that grows with mremap: growing never
// copies, and pages count against memory only once written, so capturing N
// bytes costs about N bytes at its peak (a std::string would hold the old
// and the new copy while it grows, and zero-fills before a read).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ulmik::process {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Room for at least `minimum` more bytes; fill it, then commit() what was
  // written. Throws std::bad_alloc when the memory cannot be had.
  std::span<char> spare(std::size_t minimum);
  void commit(std::size_t count);

  void append(std::string_view bytes);
  // Drops the content and gives the memory back.
  void release();

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace ulmik::process
