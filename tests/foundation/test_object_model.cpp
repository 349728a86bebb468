#include <gtest/gtest.h>

#include "foundation/QVArray.h"
#include "foundation/QVObjectBase.h"

namespace quenvale {
namespace {

// Counts destructions so that tests see exactly when an object dies.
struct Counted : QVObjectBase {
  explicit Counted(int* deaths) : deaths(deaths) {}
  ~Counted() override { ++*deaths; }
  int* deaths;
};

TEST(ObjectRef, ResetToHeldObjectKeepsItAlive) {
  int deaths = 0;
  auto* obj = new Counted(&deaths);
  ObjectRef ref(obj);
  ref.Reset(obj);
  EXPECT_EQ(obj->GetRefCount(), 1);
  EXPECT_EQ(deaths, 0);
}

TEST(ObjectRef, TwoHoldersDestroyExactlyOnce) {
  int deaths = 0;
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

TEST(QVArray, ZeroAndNegativeCounts) {
  QVArray<int> empty(0);
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_THROW(QVArray<int>(-1), std::bad_alloc);
}

}  // namespace
}  // namespace quenvale
