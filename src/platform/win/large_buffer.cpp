#include <windows.h>

#include <algorithm>
#include <new>

#include "platform/large_buffer.h"

namespace norta {
namespace {

// Commits in steps of this size at least, so a stream of 1 MiB blocks makes few calls.
constexpr std::size_t COMMIT_STEP = std::size_t{16} << 20;

std::size_t page_rounded(std::size_t size) {
  static const std::size_t page = [] {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return (size + page - 1) / page * page;
}

}  // namespace

LargeBuffer::LargeBuffer(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  reserved_ = page_rounded(capacity);
  data_ = static_cast<char*>(::VirtualAlloc(nullptr, reserved_, MEM_RESERVE, PAGE_NOACCESS));
  if (data_ == nullptr) {
    capacity_ = reserved_ = 0;
    throw std::bad_alloc();
  }
}

void LargeBuffer::commit(std::size_t size) {
  if (size > capacity_) throw std::bad_alloc();
  if (size <= committed_) return;
  const std::size_t target =
      page_rounded(std::min(std::max(size, committed_ + COMMIT_STEP), reserved_));
  if (::VirtualAlloc(data_ + committed_, target - committed_, MEM_COMMIT, PAGE_READWRITE) ==
      nullptr) {
    throw std::bad_alloc();
  }
  committed_ = target;
}

void LargeBuffer::release() noexcept {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  capacity_ = committed_ = reserved_ = 0;
}

}  // namespace norta
