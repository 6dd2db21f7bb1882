/*
 * Keeps bytes in one private anonymous mapping, of which the first size_ bytes are content and the
 * rest up to capacity_ is room to write. A writer asks spare() for room, fills it and calls
 * commit(); append() does all three. Growing may move the mapping, so earlier spans and views are
 * invalid after it.
 */
#include "platform/process/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace ulmik::process {
namespace {

// ThreadSanitizer does not follow mremap, so a moved mapping would keep the
// access history of the memory it moved to; under it, grow by copying.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ULMIK_GROW_BY_COPY 1
#endif
#endif

// Gives MAP_FAILED on failure, with the old mapping still in place, so the buffer keeps its
// content when spare() throws.
void* grow(char* data, std::size_t size, std::size_t capacity, std::size_t wanted) {
  if (data == nullptr) {
    return ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
#ifdef ULMIK_GROW_BY_COPY
  void* grown = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown != MAP_FAILED) {
    std::memcpy(grown, data, size);
    ::munmap(data, capacity);
  }
  return grown;
#else
  static_cast<void>(size);
  return ::mremap(data, capacity, wanted, MREMAP_MAYMOVE);
#endif
}

constexpr std::size_t initialCapacity = std::size_t{64} * 1024;
constexpr std::size_t pageSize = 4096;

std::size_t roundToPages(std::size_t bytes) { return (bytes + pageSize - 1) / pageSize * pageSize; }

}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // Without this test, self-assignment would unmap the content.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

std::span<char> ByteBuffer::spare(std::size_t minimum) {
  if (capacity_ - size_ < minimum) {
    // Keeps the sum and the rounding below from wrapping around.
    if (minimum > SIZE_MAX / 4 - size_) {
      throw std::bad_alloc();
    }
    // With capacity 65536, size 65000 and minimum 100000, the 165000 needed exceeds the doubled
    // 131072 and rounds up to 167936.
    const std::size_t wanted = roundToPages(std::max({initialCapacity, capacity_ * 2, size_ + minimum}));
    void* grown = grow(data_, size_, capacity_, wanted);
    if (grown == MAP_FAILED) {
      throw std::bad_alloc();
    }
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  return {data_ + size_, capacity_ - size_};
}

// The clamp keeps size_ within capacity_, which the subtraction in spare() relies on.
void ByteBuffer::commit(std::size_t count) { size_ += std::min(count, capacity_ - size_); }

// `bytes` must not point into this buffer, since spare() may move it before the copy.
void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  std::memcpy(spare(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void ByteBuffer::release() {
  if (data_ != nullptr) {
    static_cast<void>(::munmap(data_, capacity_));
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace ulmik::process
