#include "qcx_orvex/BarcodeCorrespondence.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quenvale {

namespace {

// Side lengths |P1P2|, |P2P3|, |P3P4|, |P4P1| of a barcode quad, truncated.
void GetQuadSides(const cv::Point quad[4], int sides[4]) {
  for (int i = 0; i < 4; ++i) {
    const cv::Point d = quad[(i + 1) % 4] - quad[i];
    sides[i] = static_cast<int>(std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y));
  }
}

// min / max of two positive lengths.
float LengthRatio(int a, int b) {
  return static_cast<float>(std::min(a, b)) / static_cast<float>(std::max(a, b));
}

}  // namespace

bool IsSameBarcode(const BarcodeInfo& a, const BarcodeInfo& b) {
  if (a.format != b.format || a.format_2 != b.format_2) return false;
  const int32_t n = a.bytesLength;
  if (n <= 0) return true;
  const unsigned char* bytesA = a.Bytes();
  const unsigned char* bytesB = b.Bytes();
  if (bytesA != nullptr && bytesB != nullptr) {
    if (b.bytesLength < n) return false;
    return std::memcmp(bytesA, bytesB, static_cast<size_t>(n)) == 0;
  }
  // Texts: the first n characters of each, a shorter text counting as its
  // whole self, so a text shorter than the other's prefix never matches it.
  const size_t count = static_cast<size_t>(n);
  return a.text.compare(0, count, b.text, 0, count) == 0;
}

bool IsSimilarBarcodeShape(const BarcodeInfo& a, const BarcodeInfo& b, bool& strong, int mode) {
  strong = true;
  int sa[4], sb[4];
  GetQuadSides(a.quad, sa);
  GetQuadSides(b.quad, sb);
  for (int i = 0; i < 4; ++i) {
    if (sa[i] <= 0 || sb[i] <= 0) return false;  // a degenerate quad has no shape
  }
  // Size ratio of the two quads' first-two-side products.
  const float productA = static_cast<float>(sa[0]) * static_cast<float>(sa[1]);
  const float productB = static_cast<float>(sb[0]) * static_cast<float>(sb[1]);
  const float q = mode == 1 ? 1.0f : std::max(productA, productB) / std::min(productA, productB);
  // Aspect of each quad, long side over short side as A has them.
  float u, v;
  if (sa[1] < sa[0]) {
    u = static_cast<float>(sa[0]) / static_cast<float>(sa[1]);
    v = static_cast<float>(sb[0]) / static_cast<float>(sb[1]);
  } else {
    u = static_cast<float>(sa[1]) / static_cast<float>(sa[0]);
    v = static_cast<float>(sb[1]) / static_cast<float>(sb[0]);
  }
  const float r = std::min(u, v) / std::max(u, v);
  if (!(r >= 0.86f && q <= 1.7f)) return false;
  strong = r >= 0.92f && LengthRatio(sa[0], sa[2]) >= 0.9f && LengthRatio(sa[1], sa[3]) >= 0.9f &&
           LengthRatio(sb[0], sb[2]) >= 0.9f && LengthRatio(sb[1], sb[3]) >= 0.9f;
  return true;
}

}  // namespace quenvale
