// Ref<T>: a typed view of a counted ObjectRef, for the engine's records.
#pragma once

#include "foundation/QVObjectBase.h"

namespace quenvale {

// Typed view of an ObjectRef. Releasing needs only the counted base, so a
// Ref<T> can be held and destroyed where T is merely declared; Get() and Reset()
// need T complete and are only used by the stages that know T.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) { Reset(p); }
    T* Get() const { return static_cast<T*>(m_ref.Get()); }
    T* operator->() const { return Get(); }
    explicit operator bool() const { return m_ref.Get() != nullptr; }
    void Reset(T* p) { m_ref.Reset(p); }
    void Clear() { m_ref.Clear(); }
    ObjectRef& Untyped() { return m_ref; }

private:
    ObjectRef m_ref;
};

}  // namespace quenvale
