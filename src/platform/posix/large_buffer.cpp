#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "platform/large_buffer.h"

namespace norta {
namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

}  // namespace

LargeBuffer::LargeBuffer(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  if (capacity >= HUGE_PAGE_BYTES) {
    // Filling a fresh 1 GiB buffer is dominated by page faults; huge pages cut them 512-fold.
    const std::size_t rounded =
        (capacity + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    data_ = static_cast<char*>(std::aligned_alloc(HUGE_PAGE_BYTES, rounded));
    if (data_ != nullptr) {
      ::madvise(data_, rounded, MADV_HUGEPAGE);  // advice only: ignored where unsupported
    }
    reserved_ = rounded;
  } else {
    data_ = static_cast<char*>(std::malloc(capacity));
    reserved_ = capacity;
  }
  if (data_ == nullptr) {
    capacity_ = 0;
    reserved_ = 0;
    throw std::bad_alloc();
  }
}

void LargeBuffer::commit(std::size_t size) {
  if (size > capacity_) throw std::bad_alloc();
  // The kernel provides the pages on first touch.
  if (size > committed_) committed_ = size;
}

void LargeBuffer::release() noexcept {
  std::free(data_);
  data_ = nullptr;
  capacity_ = committed_ = reserved_ = 0;
}

}  // namespace norta
