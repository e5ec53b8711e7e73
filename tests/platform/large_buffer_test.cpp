#include "platform/large_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace norta {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(LargeBuffer, TakesMemoryOnlyForWhatIsCommitted) {
  // A client may declare 1 GiB and send nothing: reserving costs no committed memory.
  LargeBuffer buffer(1024 * MiB);
  EXPECT_EQ(buffer.capacity(), 1024 * MiB);
  EXPECT_EQ(buffer.committed(), 0u);

  buffer.commit(MiB);
  EXPECT_GE(buffer.committed(), MiB);
  EXPECT_LE(buffer.committed(), 32 * MiB);
  std::memset(buffer.data(), 'a', MiB);
  buffer.commit(3 * MiB + 1);
  std::memset(buffer.data() + MiB, 'b', 2 * MiB + 1);
  EXPECT_EQ(buffer.data()[0], 'a');
  EXPECT_EQ(buffer.data()[3 * MiB], 'b');

  EXPECT_THROW(buffer.commit(1024 * MiB + 1), std::bad_alloc);
}

TEST(LargeBuffer, MovesItsMemory) {
  LargeBuffer first(4 * MiB);
  first.commit(MiB);
  first.data()[0] = 'x';
  LargeBuffer second = std::move(first);
  EXPECT_EQ(second.data()[0], 'x');
  EXPECT_EQ(first.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(first.capacity(), 0u);
}

}  // namespace
}  // namespace norta
