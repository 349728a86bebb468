#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/QVArray.h"
#include "foundation/QVObjectBase.h"

namespace quenvale {
namespace {

// Counts destructions so that a test sees exactly when an object dies.
struct Counted : QVObjectBase {
  explicit Counted(std::atomic<int>* deaths, int value = 0) : deaths(deaths), value(value) {}
  Counted(const Counted&) = default;
  Counted& operator=(const Counted&) = default;
  ~Counted() override { ++*deaths; }
  std::atomic<int>* deaths;
  int value;
};

TEST(ObjectRef, ResetToTheHeldObjectKeepsItAlive) {
  std::atomic<int> deaths{0};
  auto* obj = new Counted(&deaths);
  ObjectRef ref(obj);
  ref.Reset(obj);
  EXPECT_EQ(obj->GetRefCount(), 1);
  ref.Assign(ref);
  EXPECT_EQ(obj->GetRefCount(), 1);
  EXPECT_EQ(deaths, 0);
}

TEST(ObjectRef, ResetToNullAndClearReleaseTheOldTarget) {
  std::atomic<int> deaths{0};
  {
    ObjectRef ref(new Counted(&deaths));
    ref.Reset(nullptr);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(ref.Get(), nullptr);
    ref.Reset(new Counted(&deaths));
    ref.Clear();
    EXPECT_EQ(deaths, 2);
    EXPECT_FALSE(ref);
  }  // destroying a cleared ref does nothing
  EXPECT_EQ(deaths, 2);
}

TEST(ObjectRef, TwoHoldersDestroyExactlyOnce) {
  std::atomic<int> deaths{0};
  auto* obj = new Counted(&deaths);
  ObjectRef a(obj);
  ObjectRef b(a);
  EXPECT_EQ(obj->GetRefCount(), 2);
  a.Clear();
  EXPECT_EQ(obj->GetRefCount(), 1);
  EXPECT_EQ(deaths, 0);
  b.Clear();
  EXPECT_EQ(deaths, 1);
}

TEST(ObjectRef, MoveHandsOverWithoutCounting) {
  std::atomic<int> deaths{0};
  auto* obj = new Counted(&deaths);
  ObjectRef a(obj);
  ObjectRef b(std::move(a));
  EXPECT_EQ(obj->GetRefCount(), 1);
  ObjectRef c(new Counted(&deaths));
  c = std::move(b);  // releases c's old object
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(c.As<Counted>(), obj);
  EXPECT_EQ(obj->GetRefCount(), 1);
}

TEST(ObjectRef, VectorOfRefsReleasesEveryElement) {
  std::atomic<int> deaths{0};
  {
    std::vector<ObjectRef> refs;
    for (int i = 0; i < 5; ++i) refs.emplace_back(new Counted(&deaths, i));
    refs.push_back(refs.front());  // a second hold of the first
    refs.erase(refs.begin());
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 5);
}

// Copies are new objects and assignment copies the value only: a held object
// keeps the count of its holders, or it would be freed early or never.
TEST(QVObjectBase, CopyStartsUnownedAndAssignmentKeepsTheTargetsCount) {
  std::atomic<int> deaths{0};
  auto* source = new Counted(&deaths, 7);
  ObjectRef s1(source), s2(source), s3(source);
  auto* target = new Counted(&deaths, 1);
  ObjectRef t1(target);

  Counted copy(*source);
  EXPECT_EQ(copy.GetRefCount(), 0);

  *target = *source;
  EXPECT_EQ(target->value, 7);
  EXPECT_EQ(target->GetRefCount(), 1);
  EXPECT_EQ(source->GetRefCount(), 3);
  t1.Clear();
  EXPECT_EQ(deaths, 1);  // the target died with its one holder
  s1.Clear();
  s2.Clear();
  EXPECT_EQ(deaths, 1);
  s3.Clear();
  EXPECT_EQ(deaths, 2);
}

// A release nobody holds is a contract violation: it asserts in debug builds,
// and otherwise changes nothing and throws nothing (it may run inside a
// destructor).
TEST(QVObjectBase, ReleaseAtCountZeroNeitherThrowsNorDestroys) {
  std::atomic<int> deaths{0};
  auto* obj = new Counted(&deaths);
  EXPECT_DEBUG_DEATH(obj->Release(), "QVObjectBase");
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(obj->GetRefCount(), 0);
  static_assert(noexcept(obj->Release()));
  delete obj;
}

// An object whose member takes and drops a reference to the object itself
// while it is being destroyed.
struct SelfReferencing : QVObjectBase {
  struct Member {
    SelfReferencing* owner = nullptr;
    ~Member() {
      ObjectRef again(owner);
      owner->Release();
    }
  };
  explicit SelfReferencing(std::atomic<int>* deaths) : deaths(deaths) { member.owner = this; }
  ~SelfReferencing() override { ++*deaths; }
  std::atomic<int>* deaths;
  Member member;
};

TEST(QVObjectBase, ReferencesFromOwnMembersDuringDestructionAreHarmless) {
  std::atomic<int> deaths{0};
  ObjectRef ref(new SelfReferencing(&deaths));
  ref.Clear();
  EXPECT_EQ(deaths, 1);
}

// Start gate with a watchdog: a thread that never gets the signal fails the
// test instead of hanging it.
class StartGate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

TEST(ObjectRefThreads, CopiesAndReleasesAcrossThreadsDestroyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> deaths{0};
  std::atomic<int> timeouts{0};
  StartGate gate;
  ObjectRef shared(new Counted(&deaths, 42));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets its own ObjectRef: one ObjectRef is never shared.
    threads.emplace_back([&, mine = shared] {
      if (!gate.Wait()) ++timeouts;
      for (int i = 0; i < kRounds; ++i) {
        ObjectRef copy(mine);
        ObjectRef other;
        other = copy;
        EXPECT_EQ(other.As<Counted>()->value, 42);
      }
    });
  }
  shared.Clear();
  gate.Open();
  for (auto& th : threads) th.join();
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(deaths, 1);
}

TEST(ObjectRefThreads, RacingLastReleasesDestroyOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> deaths{0};
  std::atomic<int> timeouts{0};
  for (int round = 0; round < 200; ++round) {
    StartGate gate;
    std::vector<ObjectRef> refs(kThreads, ObjectRef(new Counted(&deaths)));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        if (!gate.Wait()) ++timeouts;
        refs[t].Clear();
      });
    }
    gate.Open();
    for (auto& th : threads) th.join();
    ASSERT_EQ(deaths, round + 1);
  }
  EXPECT_EQ(timeouts, 0);
}

TEST(QVArray, ElementsStartAtZero) {
  QVArray<unsigned char> bytes(16);
  QVArray<char> text(3);
  QVArray<int> ints(5);
  EXPECT_EQ(bytes.Count(), 16);
  for (unsigned char b : bytes) EXPECT_EQ(b, 0);
  for (char c : text) EXPECT_EQ(c, 0);
  for (int v : ints) EXPECT_EQ(v, 0);
}

TEST(QVArray, OneElementConstructor) {
  QVArray<int> one(QVSingleElement, -9);
  ASSERT_EQ(one.Count(), 1);
  EXPECT_EQ(one[0], -9);
}

TEST(QVArray, ZeroAndNegativeCounts) {
  QVArray<int> empty(0);
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_THROW(QVArray<int>(-1), std::bad_alloc);
  EXPECT_THROW(QVArray<char>(-5), std::bad_alloc);
  EXPECT_THROW(QVArray<unsigned char>(INT32_MIN), std::bad_alloc);
}

TEST(QVArray, CopyOwnsItsOwnBuffer) {
  QVArray<int> a(3);
  a[1] = 5;
  QVArray<int> b(a);
  b[1] = 6;
  EXPECT_EQ(a[1], 5);
  EXPECT_EQ(b.GetRefCount(), 0);
  QVArray<int> c(1);
  c = a;
  EXPECT_EQ(c.Count(), 3);
  EXPECT_EQ(c[1], 5);
  EXPECT_NE(c.Data(), a.Data());
}

TEST(QVArray, LastHolderFreesTheArray) {
  ObjectRef ref(new QVArray<unsigned char>(100));
  ref.As<QVArray<unsigned char>>()->Data()[99] = 1;
  ref.Clear();  // ASan checks the buffer is freed with array delete
  SUCCEED();
}

}  // namespace
}  // namespace quenvale
