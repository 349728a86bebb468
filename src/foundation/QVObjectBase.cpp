#include "foundation/QVObjectBase.h"

#include "foundation/QVAssert.h"

namespace quenvale {

void QVObjectBase::Release() noexcept {
  int32_t current = m_refCount.load(std::memory_order_acquire);
  for (;;) {
    // Negative: the object is being destroyed (the marker, possibly moved by
    // retains from its members' destructors). Nothing to give back.
    if (current < 0) return;
    if (current == 0) {
      QV_ASSERT(current != 0 && "release of an object nobody holds", "QVObjectBase");
      return;
    }
    // The last reference goes straight to the marker, so the decrement, the
    // zero test and the marking are one compare-exchange: exactly one release
    // can take the count off 1.
    const int32_t next = current == 1 ? kDestroyingMarker : current - 1;
    if (m_refCount.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      break;
    }
  }
  if (current == 1) delete this;
}

ObjectRef& ObjectRef::operator=(ObjectRef&& other) noexcept {
  if (this != &other) {
    QVObjectBase* old = m_target;
    m_target = other.m_target;
    other.m_target = nullptr;
    if (old) old->Release();
  }
  return *this;
}

void ObjectRef::Reset(QVObjectBase* target) noexcept {
  if (target) target->Retain();
  QVObjectBase* old = m_target;
  m_target = target;
  if (old) old->Release();
}

void ObjectRef::Clear() noexcept {
  QVObjectBase* old = m_target;
  m_target = nullptr;
  if (old) old->Release();
}

}  // namespace quenvale
