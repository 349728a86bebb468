#pragma once
// Reference-counted owned array: raw barcode bytes, short texts, integer
// tables of the symbology decoders.

#include <algorithm>
#include <cstdint>
#include <new>

#include "foundation/QVObjectBase.h"

namespace quenvale {

// Tag of the one-element constructor: QVArray<int>(QVSingleElement, value).
struct QVSingleElementTag {
  explicit constexpr QVSingleElementTag() = default;
};
inline constexpr QVSingleElementTag QVSingleElement{};

template <typename T>
class QVArray : public QVObjectBase {
 public:
  // n elements, all zero. A negative n fails like an impossible allocation
  // (std::bad_alloc).
  explicit QVArray(int32_t n) : m_data(Allocate(n)), m_count(n) {}
  // One element holding value.
  QVArray(QVSingleElementTag, T value) : m_data(Allocate(1)), m_count(1) { m_data[0] = value; }
  // A copy owns a buffer of its own.
  QVArray(const QVArray& other) : QVObjectBase(other), m_data(Allocate(other.m_count)), m_count(other.m_count) {
    std::copy(other.m_data, other.m_data + m_count, m_data);
  }
  QVArray& operator=(const QVArray& other) {
    if (this != &other) {
      T* fresh = Allocate(other.m_count);
      std::copy(other.m_data, other.m_data + other.m_count, fresh);
      delete[] m_data;
      m_data = fresh;
      m_count = other.m_count;
    }
    return *this;
  }
  ~QVArray() override { delete[] m_data; }

  T* Data() noexcept { return m_data; }
  const T* Data() const noexcept { return m_data; }
  int32_t Count() const noexcept { return m_count; }
  T& operator[](int32_t i) noexcept { return m_data[i]; }
  const T& operator[](int32_t i) const noexcept { return m_data[i]; }
  T* begin() noexcept { return m_data; }
  T* end() noexcept { return m_data + m_count; }
  const T* begin() const noexcept { return m_data; }
  const T* end() const noexcept { return m_data + m_count; }

 private:
  static T* Allocate(int32_t n) {
    if (n < 0) throw std::bad_alloc();
    return new T[static_cast<size_t>(n)]();
  }

  T* m_data;
  int32_t m_count;
};

}  // namespace quenvale
