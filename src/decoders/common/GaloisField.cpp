/*
 * Builds exponent and logarithm tables for binary fields, does polynomial arithmetic on them, and
 * uses both to correct a block of codewords. Decode leads the way: it evaluates the received word
 * at the generator's roots, has SolveKeyEquation turn these syndromes into a locator and an
 * evaluator, takes positions and values from those, and XORs them into a copy. Polynomials are
 * passed as references, where null means failure, so results are tested before use. Fields are
 * compared by address, which ties one calculation to one GaloisField object.
 */
#include "decoders/common/GaloisField.h"

#include <utility>

namespace qvcode {

GaloisField::GaloisField(int32_t primitive, int32_t size)
    : m_expTable(static_cast<size_t>(size), 0), m_logTable(static_cast<size_t>(size), 0), m_size(size) {
  // The primitive polynomial carries the x^m term, so the XOR clears the
  // overflow bit by itself.
  int32_t b = 1;
  // Entry i is alpha^i, found by repeated doubling. With 0x13 and size 16 the run is 1, 2, 4, 8,
  // and then 16 ^ 0x13 = 3.
  for (int32_t i = 0; i < size; ++i) {
    m_expTable[i] = b;
    b *= 2;
    if (b >= size) b ^= primitive;
  }
  // Stops one short because the last exponent gives 1 again. Including it would set the logarithm
  // of 1 to size - 1 instead of 0 and break the range that Multiply counts on.
  for (int32_t i = 0; i < size - 1; ++i) m_logTable[m_expTable[i]] = i;
}

int32_t GaloisField::Multiply(int32_t a, int32_t b) const {
  if (a == 0 || b == 0) return 0;
  // s lies in 0 .. 2n - 4, so s / n + s % n equals s mod (n - 1) and stays
  // inside the table; the last entry is alpha^(n-1) = 1.
  const int32_t s = Log(a) + Log(b);
  // For size 16, s = 20 gives 1 + 4 = 5, which is 20 mod 15. s = 15 stays 15, and that entry holds
  // 1 just as entry 0 does.
  return m_expTable[s / m_size + s % m_size];
}

ObjectRef GaloisField::BuildConstant(int32_t value) const {
  // The tag selects a one-element array holding value. Without it the number would be taken as an
  // element count, as in MakeMonomial.
  ObjectRef array(new QVArray<int>(quenvale::QVSingleElement, value));
  return MakePoly(this, array);
}

ObjectRef GaloisField::ZeroPolynomial() const { return BuildConstant(0); }
ObjectRef GaloisField::OnePolynomial() const { return BuildConstant(1); }

ObjectRef GaloisField::MakeMonomial(int32_t degree, int32_t coefficient) const {
  if (degree < 0) return ObjectRef();
  if (coefficient == 0) return ZeroPolynomial();
  // Highest degree comes first, so x^degree sits at index 0. Only that entry is written; the
  // others have to start out as zero.
  ObjectRef array(new QVArray<int>(degree + 1));
  (*array.As<QVArray<int>>())[0] = coefficient;
  return MakePoly(this, array);
}

namespace {

// Positions 1 .. 10; each a separate object even where parameters repeat.
GaloisField gField1(0x1069, 4096);  // Aztec Code 12-bit codewords
GaloisField gField2(0x409, 1024);   // Aztec Code 10-bit codewords
GaloisField gField3(0x43, 64);      // Aztec Code 6-bit codewords, MaxiCode
GaloisField gField4(0x13, 16);      // Aztec Code mode message
GaloisField gField5(0x11D, 256);    // QR Code
GaloisField gField6(0x12D, 256);    // Data Matrix ECC 200, Aztec Code 8-bit codewords
GaloisField gField7(0x12D, 256);
GaloisField gField8(0x43, 64);      // Australia Post customer barcode check
GaloisField gField9(0x11D, 256);
GaloisField gField10(0x12D, 256);

// The order is part of the interface: callers ask by position, and kAustraliaPostFieldPosition has
// to keep pointing at gField8.
const GaloisField* const kFields[kStaticGaloisFieldCount] = {
    &gField1, &gField2, &gField3, &gField4, &gField5,
    &gField6, &gField7, &gField8, &gField9, &gField10};

}  // namespace

const GaloisField* StaticGaloisFields(int position) {
  if (position < 1 || position > kStaticGaloisFieldCount) return nullptr;
  return kFields[position - 1];
}

// ---------------------------------------------------------------------------
// Polynomials

ObjectRef MakePoly(const GaloisField* field, ObjectRef coefficients) {
  return ObjectRef(new GenericGFPoly(field, std::move(coefficients)));
}

// Brings the coefficients into the one form the other methods rely on: a non-zero first entry, or
// the single entry 0. Degree and IsZero read their answers straight from that form.
GenericGFPoly::GenericGFPoly(const GaloisField* field, ObjectRef coefficients) : m_field(field) {
  const auto* source = coefficients.As<QVArray<int>>();
  const int32_t count = source ? source->Count() : 0;
  int32_t first = 0;
  while (first < count && (*source)[first] == 0) ++first;
  if (first == count) {
    // Empty or all zero: the zero polynomial.
    m_coefficients.Reset(new QVArray<int>(quenvale::QVSingleElement, 0));
  } else if (first == 0) {
    // The array is shared, so a later write to it changes this polynomial too. Decode writes to
    // the received array only after its last use of the polynomial made from it.
    m_coefficients = coefficients;
  } else {
    // {0, 0, 5, 1} has first = 2 and becomes {5, 1}, of degree 1.
    auto* stripped = new QVArray<int>(count - first);
    for (int32_t i = first; i < count; ++i) (*stripped)[i - first] = (*source)[i];
    m_coefficients.Reset(stripped);
  }
}

int32_t GenericGFPoly::CoefficientOf(int32_t degree) const {
  const QVArray<int>& c = Coefficients();
  if (degree < 0 || degree >= c.Count()) return 0;
  // In {5, 0, 7} degree 2 is index 0 and degree 0 is index 2.
  return c[c.Count() - 1 - degree];
}

// Evaluates by Horner's rule, with shortcuts for 0, which leaves the constant term, and for 1,
// where the powers are all 1 and the value is the XOR of the coefficients.
int32_t GenericGFPoly::ValueAt(int32_t a) const {
  const QVArray<int>& c = Coefficients();
  if (a == 0) return CoefficientOf(0);
  if (a == 1) {
    int32_t sum = 0;
    for (int32_t v : c) sum ^= v;
    return sum;
  }
  int32_t result = c[0];
  // For three coefficients this works out ((c0 * a) ^ c1) * a ^ c2, so no powers of a are needed.
  for (int32_t i = 1; i < c.Count(); ++i) result = m_field->Multiply(a, result) ^ c[i];
  return result;
}

ObjectRef GenericGFPoly::AddPolynomial(const ObjectRef& otherRef) const {
  const GenericGFPoly* other = AsPoly(otherRef);
  if (!other || other->m_field != m_field) return ObjectRef();
  if (IsZero()) return otherRef;
  if (other->IsZero()) return Self();
  const QVArray<int>* longer = &Coefficients();
  const QVArray<int>* shorter = &other->Coefficients();
  // The constant terms are at the end of both arrays, so the shorter one is lined up to the right,
  // d places in. {1, 2, 3} plus {2, 5} has d = 1 and gives {1, 0, 6}.
  if (longer->Count() < shorter->Count()) std::swap(longer, shorter);
  ObjectRef sum(new QVArray<int>(longer->Count()));
  auto& s = *sum.As<QVArray<int>>();
  const int32_t d = longer->Count() - shorter->Count();
  for (int32_t i = 0; i < d; ++i) s[i] = (*longer)[i];
  for (int32_t i = d; i < longer->Count(); ++i) s[i] = (*shorter)[i - d] ^ (*longer)[i];
  // Equal leading terms cancel, and MakePoly strips the zeros they leave. The long division in
  // SolveKeyEquation depends on the degree dropping this way.
  return MakePoly(m_field, sum);
}

ObjectRef GenericGFPoly::Multiply(const ObjectRef& otherRef) const {
  const GenericGFPoly* other = AsPoly(otherRef);
  if (!other || other->m_field != m_field) return ObjectRef();
  if (IsZero() || other->IsZero()) return m_field->ZeroPolynomial();
  const QVArray<int>& a = Coefficients();
  const QVArray<int>& b = other->Coefficients();
  // The degrees add up, so the length is the sum of the lengths less one. The entries must start
  // at zero because the loop below XORs partial products into them.
  ObjectRef product(new QVArray<int>(a.Count() + b.Count() - 1));
  auto& p = *product.As<QVArray<int>>();
  for (int32_t i = 0; i < a.Count(); ++i)
    for (int32_t j = 0; j < b.Count(); ++j) p[i + j] ^= m_field->Multiply(a[i], b[j]);
  return MakePoly(m_field, product);
}

ObjectRef GenericGFPoly::MultiplyByScalar(int32_t scalar) const {
  if (scalar == 0) return m_field->ZeroPolynomial();
  if (scalar == 1) return Self();
  const QVArray<int>& c = Coefficients();
  ObjectRef product(new QVArray<int>(c.Count()));
  auto& p = *product.As<QVArray<int>>();
  for (int32_t i = 0; i < c.Count(); ++i) p[i] = m_field->Multiply(c[i], scalar);
  return MakePoly(m_field, product);
}

ObjectRef GenericGFPoly::MultiplyByTerm(int32_t degree, int32_t coefficient) const {
  if (degree < 0) return ObjectRef();
  if (coefficient == 0) return m_field->ZeroPolynomial();
  const QVArray<int>& c = Coefficients();
  ObjectRef product(new QVArray<int>(c.Count() + degree));
  auto& p = *product.As<QVArray<int>>();
  // Multiplying by x^degree leaves the coefficients at the front and adds degree zeros behind
  // them. {3, 1} with degree 2 and coefficient 1 becomes {3, 1, 0, 0}.
  for (int32_t i = 0; i < c.Count(); ++i) p[i] = m_field->Multiply(c[i], coefficient);
  return MakePoly(m_field, product);
}

// ---------------------------------------------------------------------------
// Reed-Solomon decoding

bool ReedSolomonDecoder::ComputeSyndromes(const GenericGFPoly& word, int32_t parityCount,
                                          int32_t firstRoot, QVArray<int>& syndromes) const {
  // Powers of alpha repeat after size - 1 steps. Reducing the exponent by this keeps it inside the
  // range Exp accepts, however large firstRoot is.
  const int32_t order = m_field->m_size - 1;
  bool clean = true;
  for (int32_t i = 0; i < parityCount; ++i) {
    const int32_t e = word.ValueAt(m_field->Exp((firstRoot + i) % order));
    // Stored from the back so that the value at root i becomes the coefficient of x^i in the
    // syndrome polynomial.
    syndromes[parityCount - 1 - i] = e;
    if (e != 0) clean = false;
  }
  return clean;
}

bool ReedSolomonDecoder::Decode(ObjectRef received, int32_t parityCount, int32_t firstRoot) const {
  auto* word = received.As<QVArray<int>>();
  if (!m_field || !word || firstRoot < 0) return false;
  if (parityCount <= 0) return true;
  // A block of more than size - 1 codewords has positions the field cannot
  // tell apart, and a codeword outside the field would index past its tables.
  const int32_t n = word->Count();
  if (parityCount > n || n > m_field->m_size - 1) return false;
  for (int32_t v : *word)
    if (!m_field->IsElement(v)) return false;

  // 1-2. Syndromes; a word that gives none is a codeword.
  ObjectRef wordPoly = MakePoly(m_field, received);
  ObjectRef syndromes(new QVArray<int>(parityCount));
  if (ComputeSyndromes(*AsPoly(wordPoly), parityCount, firstRoot, *syndromes.As<QVArray<int>>()))
    return true;

  // 3. Locator and evaluator by the Euclidean algorithm. A locator of degree
  // 0 claims no error although the syndromes are not zero: no codeword.
  ObjectRef syndrome = MakePoly(m_field, syndromes);
  std::vector<ObjectRef> sigmaOmega =
      SolveKeyEquation(m_field->MakeMonomial(parityCount, 1), syndrome, parityCount);
  if (sigmaOmega.size() != 2 || AsPoly(sigmaOmega[0])->Degree() == 0) return false;

  // 4. Positions and values.
  ObjectRef locations = LocateErrors(sigmaOmega[0]);
  if (!locations) return false;
  ObjectRef values = ComputeErrorValues(sigmaOmega[1], locations, firstRoot);
  if (!values) return false;

  // 5. Correct a copy; the caller's word changes only when the result is a
  // codeword, which a miscorrection beyond the code's capacity may not be.
  const auto& loc = *locations.As<QVArray<int>>();
  const auto& val = *values.As<QVArray<int>>();
  ObjectRef corrected(new QVArray<int>(*word));
  auto& c = *corrected.As<QVArray<int>>();
  for (int32_t i = 0; i < loc.Count(); ++i) {
    if (loc[i] == 0) return false;
    // The exponent of a location counts from the last codeword, which has degree 0. With n = 26,
    // alpha^3 is index 22. An exponent of n or more lies outside a block shorter than the field's
    // maximum, gives a negative index and fails the block.
    const int32_t position = n - m_field->Log(loc[i]) - 1;
    if (position < 0 || position >= n) return false;
    c[position] ^= val[i];
  }
  ObjectRef check(new QVArray<int>(parityCount));
  ObjectRef correctedPoly = MakePoly(m_field, corrected);
  if (!ComputeSyndromes(*AsPoly(correctedPoly), parityCount, firstRoot, *check.As<QVArray<int>>()))
    return false;
  // Writes into the existing array, so other holders of it see the corrections as well.
  std::copy(c.begin(), c.end(), word->begin());
  return true;
}

// Runs the extended Euclidean algorithm on x^parityCount and the syndromes. In every round r is
// the current remainder and t the factor that yields it from b, modulo a; at the end t is the
// locator and r the evaluator, up to one common scale factor.
std::vector<ObjectRef> ReedSolomonDecoder::SolveKeyEquation(ObjectRef a, ObjectRef b,
                                                            int32_t parityCount) const {
  if (!a || !b) return {};
  if (AsPoly(a)->Degree() < AsPoly(b)->Degree()) std::swap(a, b);
  ObjectRef rPrev = a, r = b;
  ObjectRef tPrev = m_field->ZeroPolynomial(), t = m_field->OnePolynomial();

  // Stops once the remainder's degree falls below half the parity count, below 5 for 10 codewords.
  // For parityCount 1 the bound is 0 and the result is empty: a single check codeword can reveal
  // an error but not correct it.
  while (AsPoly(r)->Degree() >= parityCount / 2) {
    ObjectRef rPrevPrev = rPrev, tPrevPrev = tPrev;
    rPrev = r;
    tPrev = t;
    // A remainder that vanishes this early leaves no locator.
    if (AsPoly(rPrev)->IsZero()) return {};
    r = rPrevPrev;
    ObjectRef q = m_field->ZeroPolynomial();
    const int32_t h = m_field->Inverse(AsPoly(rPrev)->CoefficientOf(AsPoly(rPrev)->Degree()));
    // Long division: each pass cancels the leading term of r with a multiple of rPrev and records
    // that multiple in q. The zero test is needed because the zero polynomial has degree 0 and
    // would keep the loop running against a constant divisor.
    while (AsPoly(r)->Degree() >= AsPoly(rPrev)->Degree() && !AsPoly(r)->IsZero()) {
      const int32_t d = AsPoly(r)->Degree() - AsPoly(rPrev)->Degree();
      const int32_t c = m_field->Multiply(AsPoly(r)->CoefficientOf(AsPoly(r)->Degree()), h);
      q = AsPoly(q)->AddPolynomial(m_field->MakeMonomial(d, c));
      if (!q) return {};
      ObjectRef term = AsPoly(rPrev)->MultiplyByTerm(d, c);
      if (!term) return {};
      r = AsPoly(r)->AddPolynomial(term);
      if (!r) return {};
    }
    ObjectRef qt = AsPoly(q)->Multiply(tPrev);
    if (!qt) return {};
    // The usual step is tPrevPrev - q * tPrev; in these fields subtraction is the same XOR as
    // addition.
    t = AsPoly(qt)->AddPolynomial(tPrevPrev);
    if (!t) return {};
    // A proper division leaves a lower degree than its divisor. Leaving here otherwise makes sure
    // each further round works on a smaller remainder.
    if (AsPoly(r)->Degree() >= AsPoly(rPrev)->Degree()) return {};
  }

  // Scaling both results by the inverse of the locator's constant term makes that term 1, as
  // LocateErrors and the error value formula require. A zero constant term has no inverse.
  const int32_t z = AsPoly(t)->CoefficientOf(0);
  if (z == 0) return {};
  const int32_t k = m_field->Inverse(z);
  ObjectRef locator = AsPoly(t)->MultiplyByScalar(k);
  ObjectRef evaluator = AsPoly(r)->MultiplyByScalar(k);
  if (!locator || !evaluator) return {};
  return {locator, evaluator};
}

ObjectRef ReedSolomonDecoder::LocateErrors(const ObjectRef& locatorRef) const {
  const GenericGFPoly* locator = AsPoly(locatorRef);
  if (!locator) return ObjectRef();
  const int32_t e = locator->Degree();
  ObjectRef result(new QVArray<int>(e));
  auto& out = *result.As<QVArray<int>>();
  // A single error needs no search: the locator is 1 + X x.
  if (e == 1) {
    out[0] = locator->CoefficientOf(1);
    return result;
  }
  int32_t found = 0;
  // Tries the non-zero elements in turn. A root is the inverse of an error location, hence the
  // inversion before it is stored. Zero can be left out because the locator's constant term is 1.
  for (int32_t i = 1; i < m_field->m_size && found < e; ++i)
    if (locator->ValueAt(i) == 0) out[found++] = m_field->Inverse(i);
  if (found != e) return ObjectRef();
  return result;
}

ObjectRef ReedSolomonDecoder::ComputeErrorValues(const ObjectRef& evaluatorRef,
                                                 const ObjectRef& locationsRef,
                                                 int32_t firstRoot) const {
  const GenericGFPoly* evaluator = AsPoly(evaluatorRef);
  const auto* locations = locationsRef.As<QVArray<int>>();
  if (!evaluator || !locations || firstRoot < 0) return ObjectRef();
  const int32_t s = locations->Count();
  const int32_t order = m_field->m_size - 1;
  ObjectRef result(new QVArray<int>(s));
  auto& values = *result.As<QVArray<int>>();
  for (int32_t i = 0; i < s; ++i) {
    const int32_t xi = (*locations)[i];
    if (!m_field->IsElement(xi) || xi == 0) return ObjectRef();
    const int32_t u = m_field->Inverse(xi);
    int32_t denominator = 1;
    for (int32_t j = 0; j < s; ++j) {
      if (j == i) continue;
      const int32_t xj = (*locations)[j];
      if (!m_field->IsElement(xj)) return ObjectRef();
      // The factor 1 - X_j u, with XOR for the minus. It is zero when two locations are equal,
      // which makes the denominator zero and the result null.
      denominator = m_field->Multiply(denominator, m_field->Multiply(xj, u) ^ 1);
    }
    if (denominator == 0) return ObjectRef();
    int32_t value = m_field->Multiply(evaluator->ValueAt(u), m_field->Inverse(denominator));
    // e = u^b * Omega(u) / prod(1 - X_j u) for roots from alpha^b on.
    const int32_t power = static_cast<int32_t>(
        (static_cast<int64_t>(firstRoot % order) * m_field->Log(u)) % order);
    // With firstRoot 0 the power is 0 and the factor 1; with firstRoot 1 the value is multiplied
    // by u itself.
    value = m_field->Multiply(value, m_field->Exp(power));
    values[i] = value;
  }
  return result;
}

}  // namespace qvcode
