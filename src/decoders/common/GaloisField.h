#pragma once
// Arithmetic in the binary extension fields GF(2^m), polynomials over such a
// field and a Reed-Solomon decoder that corrects a received word in place.
//
// Field elements are int32 bit patterns in 0 .. size - 1; addition and
// subtraction are both XOR. The operand checks below are assertions: the
// decoder validates every received codeword before it does any arithmetic, so
// only programming errors can hand a table an element outside the field.

#include <cstdint>
#include <vector>

#include "foundation/QVArray.h"
#include "foundation/QVAssert.h"
#include "foundation/QVObjectBase.h"

namespace qvcode {

using quenvale::ObjectRef;
using quenvale::QVArray;
using quenvale::QVObjectBase;

class GaloisField {
 public:
  // primitive includes its x^m term; size is 2^m.
  GaloisField(int32_t primitive, int32_t size);
  GaloisField(const GaloisField&) = delete;
  GaloisField& operator=(const GaloisField&) = delete;

  int32_t Exp(int32_t a) const {
    QV_ASSERT(a >= 0 && a < m_size, "GaloisField");
    return m_expTable[a];
  }
  int32_t Log(int32_t a) const {
    QV_ASSERT(a > 0 && a < m_size, "GaloisField");
    return m_logTable[a];
  }
  int32_t Inverse(int32_t a) const {
    QV_ASSERT(a > 0 && a < m_size, "GaloisField");
    return m_expTable[m_size - m_logTable[a] - 1];
  }
  static int32_t AddPolynomial(int32_t a, int32_t b) { return a ^ b; }
  int32_t Multiply(int32_t a, int32_t b) const;
  bool IsElement(int32_t a) const { return a >= 0 && a < m_size; }

  ObjectRef ZeroPolynomial() const;
  ObjectRef OnePolynomial() const;
  // Null for a negative degree, the zero polynomial for coefficient 0.
  ObjectRef MakeMonomial(int32_t degree, int32_t coefficient) const;
  ObjectRef BuildConstant(int32_t value) const;

  int32_t Size() const { return m_size; }

  std::vector<int32_t> m_expTable;  // alpha^i, i = 0 .. size - 1; the last is 1 again
  std::vector<int32_t> m_logTable;  // inverse of m_expTable; m_logTable[0] means nothing
  int32_t m_size;
};

// The ten fields built at load, position 1 .. 10 in order of construction:
// 0x1069/4096, 0x409/1024, 0x43/64, 0x13/16, 0x11D/256, 0x12D/256, 0x12D/256,
// 0x43/64 (the Australia Post check), 0x11D/256, 0x12D/256. Null outside 1 .. 10.
const GaloisField* StaticGaloisFields(int position);
constexpr int kStaticGaloisFieldCount = 10;
// The field of the Australia Post customer barcode check, x^6 + x + 1.
constexpr int kAustraliaPostFieldPosition = 8;

// A polynomial over one field, coefficients highest degree first; the first
// coefficient is non-zero except for the zero polynomial {0}. Polynomials
// live on the heap behind an ObjectRef (MakePoly): the operations may hand
// back the polynomial itself, retained.
class GenericGFPoly : public QVObjectBase {
 public:
  // Leading zeros are stripped; an empty or all-zero array gives {0}. A
  // coefficient array without leading zeros is kept and shared.
  GenericGFPoly(const GaloisField* field, ObjectRef coefficients);

  int32_t Degree() const { return Coefficients().Count() - 1; }
  bool IsZero() const { return Coefficients()[0] == 0; }
  int32_t CoefficientOf(int32_t degree) const;
  int32_t ValueAt(int32_t a) const;
  const QVArray<int>& Coefficients() const { return *m_coefficients.As<QVArray<int>>(); }

  // Null when the fields differ (compared by pointer).
  ObjectRef AddPolynomial(const ObjectRef& other) const;
  ObjectRef Multiply(const ObjectRef& other) const;
  ObjectRef MultiplyByScalar(int32_t scalar) const;
  // Null for a negative degree.
  ObjectRef MultiplyByTerm(int32_t degree, int32_t coefficient) const;

  const GaloisField* m_field;
  ObjectRef m_coefficients;  // QVArray<int>

 private:
  ObjectRef Self() const { return ObjectRef(const_cast<GenericGFPoly*>(this)); }
};

// Builds a polynomial over field from a coefficient array (highest degree first).
ObjectRef MakePoly(const GaloisField* field, ObjectRef coefficients);
inline GenericGFPoly* AsPoly(const ObjectRef& ref) { return ref.As<GenericGFPoly>(); }

class ReedSolomonDecoder {
 public:
  explicit ReedSolomonDecoder(const GaloisField* field) : m_field(field) {}

  // received: the codewords of one block (QVArray<int>), first codeword the
  // highest degree; parityCount error-correction codewords; the generator's
  // roots are alpha^firstRoot .. alpha^(firstRoot + parityCount - 1).
  // True when the word is a codeword or was corrected into one, the
  // corrections written into received's array. False leaves received
  // untouched: a codeword outside the field, a block longer than the field
  // allows, or a word that cannot be corrected.
  bool Decode(ObjectRef received, int32_t parityCount, int32_t firstRoot) const;

  // [locator, evaluator] or empty.
  std::vector<ObjectRef> SolveKeyEquation(ObjectRef a, ObjectRef b, int32_t parityCount) const;
  // Error locators alpha^position, or null when the locator has fewer roots
  // than its degree.
  ObjectRef LocateErrors(const ObjectRef& locator) const;
  // Forney's formula for the generator's first root alpha^firstRoot.
  ObjectRef ComputeErrorValues(const ObjectRef& evaluator, const ObjectRef& locations,
                               int32_t firstRoot) const;

  const GaloisField* m_field;

 private:
  // Syndromes of word at alpha^firstRoot .., lowest first; true when all are 0.
  bool ComputeSyndromes(const GenericGFPoly& word, int32_t parityCount, int32_t firstRoot,
                        QVArray<int>& syndromes) const;
};

}  // namespace qvcode
