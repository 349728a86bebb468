#pragma once
// Reference-counted objects shared between owners and threads.
//
// Every shared object derives from QVObjectBase and is held through ObjectRef.
// An object handed to an ObjectRef lives on the heap and starts with count 0;
// the release that takes the count from 1 to 0 deletes it. Counted classes are
// also used as plain values (vector elements, members); such values are never
// retained or released.

#include <atomic>
#include <cstdint>

namespace quenvale {

class QVObjectBase {
 public:
  // Written into the count while the last release destroys the object, so
  // that retains and releases reaching it from its own members' destructors
  // neither destroy it again nor trip the zero-count check.
  static constexpr int32_t kDestroyingMarker = static_cast<int32_t>(0xDEADF001u);

  QVObjectBase() noexcept : m_refCount(0) {}
  // A copy is a new object: it starts unowned, whatever the source's count.
  QVObjectBase(const QVObjectBase&) noexcept : m_refCount(0) {}
  // Assignment copies the value, never the ownership: the target keeps the
  // count of the ObjectRefs that hold it.
  QVObjectBase& operator=(const QVObjectBase&) noexcept { return *this; }
  virtual ~QVObjectBase() = default;

  // One atomic increment, no test.
  void Retain() noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }

  // Gives back one reference; the release that takes the count from 1 to 0
  // deletes the object. A release at count 0 is a contract violation: it
  // asserts in debug builds and otherwise changes nothing. Never throws, so it
  // is safe inside destructors.
  void Release() noexcept;

  // Current count; meaningful only while no other thread changes it.
  int32_t GetRefCount() const noexcept { return m_refCount.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> m_refCount;
};

// Holder of one reference to a QVObjectBase (null allowed). One ObjectRef is
// read or changed by one thread at a time, or under the lock of the structure
// that holds it; the count itself is atomic.
class ObjectRef {
 public:
  ObjectRef() noexcept = default;
  explicit ObjectRef(QVObjectBase* target) noexcept { Reset(target); }
  ObjectRef(const ObjectRef& other) noexcept { Reset(other.m_target); }
  ObjectRef(ObjectRef&& other) noexcept : m_target(other.m_target) { other.m_target = nullptr; }
  ObjectRef& operator=(const ObjectRef& other) noexcept { return Assign(other); }
  ObjectRef& operator=(ObjectRef&& other) noexcept;
  ~ObjectRef() { Clear(); }

  // Retains target before releasing the old one, so resetting to the object
  // already held keeps it alive.
  void Reset(QVObjectBase* target) noexcept;
  ObjectRef& Assign(const ObjectRef& other) noexcept {
    Reset(other.m_target);
    return *this;
  }
  // Releases the held object and stores null.
  void Clear() noexcept;

  QVObjectBase* Get() const noexcept { return m_target; }
  // The held object as the type the caller knows it has (no runtime check).
  template <typename T>
  T* As() const noexcept {
    return static_cast<T*>(m_target);
  }
  explicit operator bool() const noexcept { return m_target != nullptr; }
  bool operator==(const ObjectRef& other) const noexcept { return m_target == other.m_target; }
  bool operator!=(const ObjectRef& other) const noexcept { return m_target != other.m_target; }

 private:
  QVObjectBase* m_target = nullptr;
};

}  // namespace quenvale
