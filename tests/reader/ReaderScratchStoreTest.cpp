// The scratch store: buffers that never overlap, space that comes back when
// they are freed, readers on several threads at once, and images that keep
// their pixels while a view holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "reader/ReaderScratchStore.h"

namespace {

using namespace quenvale::qcx;

struct Live {
  unsigned char* data;
  size_t bytes;
  unsigned char mark;
};

bool KeepsMark(const Live& b) {
  return std::all_of(b.data, b.data + b.bytes, [&](unsigned char v) { return v == b.mark; });
}

// Random takes and frees of buffers of 1 to `largest` bytes, each filled
// with a mark of its own and checked when freed; then the rest freed in
// any order. False when a buffer lost its mark.
bool TakeAndFree(ScratchStore* store, unsigned seed, size_t largest, int steps) {
  std::mt19937 random(seed);
  std::vector<Live> live;
  bool intact = true;
  for (int step = 0; step < steps; ++step) {
    if (live.empty() || random() % 5 < 3) {
      const size_t bytes = 1 + random() % largest;
      auto* data = static_cast<unsigned char*>(store->Allocate(bytes));
      intact = intact && reinterpret_cast<uintptr_t>(data) % ScratchStore::kAlignment == 0;
      const auto mark = static_cast<unsigned char>(1 + (seed + step) % 251);
      std::fill(data, data + bytes, mark);
      live.push_back(Live{data, bytes, mark});
    } else {
      const size_t i = random() % live.size();
      intact = intact && KeepsMark(live[i]);
      store->Free(live[i].data, live[i].bytes);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  std::shuffle(live.begin(), live.end(), random);
  for (const Live& b : live) {
    intact = intact && KeepsMark(b);
    store->Free(b.data, b.bytes);
  }
  return intact;
}

TEST(ReaderScratchStore, BuffersStayApartAndTheirSpaceComesBack) {
  struct Case {
    const char* name;
    size_t reserve;    // of the store
    size_t largest;    // buffers of 1 to this many bytes
    int steps;
  };
  const Case cases[] = {
      // Buffers of a few grid rows up to a frame's grey image, in a store
      // that holds them all.
      {"store holds every buffer", size_t{64} << 20, 1 << 20, 400},
      // A store too small for the buffers: some come from the heap, and the
      // free of each must go back where it came from.
      {"store overflows into the heap", size_t{2} << 20, 1 << 20, 400},
      {"many small buffers", size_t{4} << 20, 3000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchStore store(c.reserve);
    EXPECT_TRUE(TakeAndFree(&store, 7, c.largest, c.steps)) << "a buffer was overwritten by another";
    // Freed in any order, the blocks join up again down to an empty store.
    EXPECT_EQ(store.TopBytes(), 0u);
  }
}

TEST(ReaderScratchStore, InstancesOnSeveralThreadsShareOneStore) {
  // Readers on decoder threads take their first buffers at the same time.
  ScratchStore store(size_t{32} << 20);
  std::vector<char> intact(4, 0);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < intact.size(); ++t) {
    threads.emplace_back([&, t] { intact[t] = TakeAndFree(&store, 11 + t, 200000, 600) ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  for (char ok : intact) EXPECT_TRUE(ok);
  EXPECT_EQ(store.TopBytes(), 0u);
}

TEST(ReaderScratchStore, FreedNeighboursHoldABufferOfBothSizes) {
  // Frame-sized buffers given back and taken again at another size, as the
  // reader's images are when the frame size changes: the store reuses the
  // joined space instead of growing.
  ScratchStore store(size_t{16} << 20);
  void* a = store.Allocate(1000000);
  void* b = store.Allocate(900000);
  void* c = store.Allocate(500000);
  const size_t top = store.TopBytes();
  store.Free(a, 1000000);
  store.Free(b, 900000);
  void* joined = store.Allocate(1800000);
  EXPECT_EQ(joined, a);
  EXPECT_EQ(store.TopBytes(), top);
  store.Free(joined, 1800000);
  store.Free(c, 500000);
  EXPECT_EQ(store.TopBytes(), 0u);
}

TEST(ReaderScratchStore, ImagesKeepTheirPixelsWhileAViewHoldsThem) {
  cv::Mat image = ScratchMat();
  image.create(120, 160, CV_8UC3);
  image.setTo(cv::Scalar(9, 8, 7));
  const cv::Mat view = image(cv::Rect(10, 20, 30, 40));
  // Made again at another size, the image takes new pixels; the view keeps
  // the old ones, which no later image may take while it lives.
  image.create(240, 320, CV_8UC3);
  EXPECT_EQ(image.allocator, ScratchMatAllocator());
  image.setTo(cv::Scalar(1, 2, 3));
  cv::Mat other = ScratchMat();
  other.create(120, 160, CV_8UC3);
  other.setTo(cv::Scalar(4, 5, 6));
  EXPECT_EQ(cv::countNonZero(view.reshape(1) != cv::Mat(view.size(), CV_8UC3, cv::Scalar(9, 8, 7)).reshape(1)), 0);
  // A copy of the image shares its pixels and, made again, leaves them.
  cv::Mat copy = image;
  copy.create(10, 10, CV_32FC2);
  EXPECT_EQ(image.at<cv::Vec3b>(239, 319), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(copy.type(), CV_32FC2);
}

}  // namespace
