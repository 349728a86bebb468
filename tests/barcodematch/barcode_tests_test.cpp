// The barcode-level tests shared by the matchers and the mosaic mapping.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/QVArray.h"
#include "qcx_orvex/BarcodeCorrespondence.h"

using namespace quenvale;

namespace {

// A decoded barcode whose bytes are the text's characters.
BarcodeInfo Decoded(const std::string& text, int format = 0x2) {
  BarcodeInfo b;
  b.text = text;
  b.format = format;
  b.bytesLength = static_cast<int32_t>(text.size());
  auto* bytes = new QVArray<unsigned char>(b.bytesLength + 1);
  std::memcpy(bytes->Data(), text.data(), text.size());
  b.bytes.Reset(bytes);
  return b;
}

// The same record without bytes (text only).
BarcodeInfo TextOnly(const std::string& text, int32_t bytesLength, int format = 0x2) {
  BarcodeInfo b;
  b.text = text;
  b.format = format;
  b.bytesLength = bytesLength;
  return b;
}

// Axis-aligned quad, clockwise on screen, first edge along x.
BarcodeInfo WithRect(int width, int height) {
  BarcodeInfo b;
  b.quad[0] = {10, 10};
  b.quad[1] = {10 + width, 10};
  b.quad[2] = {10 + width, 10 + height};
  b.quad[3] = {10, 10 + height};
  return b;
}

}  // namespace

TEST(IsSameBarcode, ComparesFormatsThenBytesOrText) {
  struct Case {
    const char* name;
    BarcodeInfo a, b;
    bool same;
  };
  BarcodeInfo otherGroup2 = Decoded("4006381333931");
  otherGroup2.format_2 = 1;
  const Case cases[] = {
      {"equal bytes", Decoded("4006381333931"), Decoded("4006381333931"), true},
      {"one byte differs", Decoded("4006381333931"), Decoded("4006381333932"), false},
      {"other format", Decoded("ABC"), Decoded("ABC", 0x1), false},
      {"other group-2 format", Decoded("4006381333931"), otherGroup2, false},
      {"b longer with a's prefix", Decoded("ABC"), Decoded("ABCD"), true},
      {"b shorter than a, bytes", Decoded("ABCD"), Decoded("ABC"), false},
      {"b shorter than a, text", TextOnly("ABCD", 4), TextOnly("ABC", 3), false},
      {"texts when one has no bytes", Decoded("ABC"), TextOnly("ABC", 3), true},
      {"texts differ", TextOnly("ABC", 3), TextOnly("ABX", 3), false},
      {"two zones of one format", TextOnly("", 0), TextOnly("", 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSameBarcode(c.a, c.b), c.same) << c.name;
}

TEST(IsSimilarBarcodeShape, SizeAndAspectBounds) {
  struct Case {
    const char* name;
    BarcodeInfo a, b;
    int mode;
    bool similar, strong;
  };
  const Case cases[] = {
      {"same rectangle", WithRect(100, 20), WithRect(100, 20), 0, true, true},
      // Aspects 5 and 4.52: r = 0.905, similar but not strong.
      {"aspect within 0.86", WithRect(100, 20), WithRect(95, 21), 0, true, false},
      // Side products 2000 and 3948: q = 1.97.
      {"size beyond 1.7", WithRect(100, 20), WithRect(141, 28), 0, false, true},
      {"size ignored in mode 1", WithRect(100, 20), WithRect(141, 28), 1, true, true},
      {"aspect beyond 0.86", WithRect(100, 20), WithRect(100, 30), 0, false, true},
      {"portrait quads", WithRect(20, 100), WithRect(21, 100), 0, true, true},
      {"zero side in b", WithRect(100, 20), WithRect(100, 0), 0, false, true},
      {"zero side in a", WithRect(0, 20), WithRect(100, 20), 1, false, true},
  };
  for (const Case& c : cases) {
    bool strong = false;
    EXPECT_EQ(IsSimilarBarcodeShape(c.a, c.b, strong, c.mode), c.similar) << c.name;
    EXPECT_EQ(strong, c.strong) << c.name;
  }
}

TEST(IsSimilarBarcodeShape, UnequalOppositeSidesAreNotStrong) {
  BarcodeInfo trapezoid = WithRect(100, 20);
  trapezoid.quad[3].x = 10 + 15;  // third side 85 against the first 100
  bool strong = true;
  EXPECT_TRUE(IsSimilarBarcodeShape(WithRect(100, 20), trapezoid, strong, 1));
  EXPECT_FALSE(strong);
}
