// One large buffer whose memory is taken as it fills: the multipart reader's request body of up to
// 1 GiB.
//
// The capacity is set once. commit(size) makes the first `size` bytes writable; a writer commits
// before each block it reads in, so memory follows what arrived rather than what was declared.
// Linux: one allocation aligned to transparent huge pages (advised), whose pages the kernel
// provides on first touch, so commit() only checks the bound. Windows: address space reserved for
// the whole capacity (VirtualAlloc MEM_RESERVE), committed block by block (MEM_COMMIT), so a
// client that declares 1 GiB and sends nothing costs no committed memory.
//
//   LargeBuffer buffer(content_length);  // throws std::bad_alloc when it cannot be reserved
//   buffer.commit(received + block);     // throws std::bad_alloc when memory runs out
//   read_some(buffer.data() + received, block);
//
// Move-only; owned by one thread at a time.
#pragma once

#include <cstddef>

namespace norta {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t capacity);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t committed() const { return committed_; }

  // Makes the first `size` bytes (at most the capacity) writable; earlier bytes keep their
  // content.
  void commit(std::size_t size);

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t committed_ = 0;
  std::size_t reserved_ = 0;  // bytes of address space held (rounded up)
};

}  // namespace norta
