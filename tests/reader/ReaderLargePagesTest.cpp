// The frame copy's storage: buffers that grow and shrink across the huge
// page size, trade places with the result arena's buffer and keep every
// byte, whichever of the two kinds of storage holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "reader/ReaderResults.h"

namespace {

using namespace quenvale::qcx;

constexpr size_t kHuge = LargePageAllocator<unsigned char>::kLargeBytes;

void FillPattern(FrameBytes* bytes, unsigned seed) {
  for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
}

bool HasPattern(const FrameBytes& bytes, unsigned seed) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<unsigned char>((i * 131 + seed) >> 3)) return false;
  }
  return true;
}

TEST(ReaderLargePages, BuffersKeepTheirBytesAcrossSizesAndSwaps) {
  struct Case {
    const char* name;
    size_t first, second;  // sizes of the frame's buffer, one decode after the other
  };
  const Case cases[] = {
      {"small frames", 640 * 480, 320 * 240},
      {"small to large", 640 * 480, 1280 * 720 * 3},
      {"large to small", 1920 * 1080 * 3, 640 * 480},
      {"exactly one huge page, then one byte more", kHuge, kHuge + 1},
      {"one byte short of a huge page, then grown past two", kHuge - 1, 2 * kHuge + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBytes frame(c.first), arena;
    FillPattern(&frame, 1);
    // The growth keeps the bytes it had, when it moves them into mapped pages too.
    const size_t kept = frame.size();
    frame.resize(c.second);
    const FrameBytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(std::min(kept, c.second)));
    FrameBytes expected(head.size());
    FillPattern(&expected, 1);
    EXPECT_TRUE(head == expected);
    FillPattern(&frame, 2);
    arena.swap(frame);
    EXPECT_TRUE(frame.empty());
    EXPECT_TRUE(HasPattern(arena, 2));
    if (arena.capacity() >= kHuge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.data()) % kHuge, 0u);
    }
    // The next frame takes the arena's old buffer and writes all of it.
    frame.resize(c.first);
    FillPattern(&frame, 3);
    EXPECT_TRUE(HasPattern(frame, 3));
    EXPECT_TRUE(HasPattern(arena, 2));
  }
}

}  // namespace
