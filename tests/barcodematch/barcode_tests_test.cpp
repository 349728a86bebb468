// The barcode-level tests shared by the matchers and the mosaic mapping.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/QVArray.h"
#include "qcx_orvex/match/BarcodeCorrespondence.h"

using namespace quenvale;

namespace {

// A decoded barcode whose bytes are the text's characters.
BarcodeInfo Decoded(const std::string& text, int format = 0x2) {
  BarcodeInfo b;
  b.text = text;
  b.format = format;
  b.bytesLength = static_cast<int32_t>(text.size());
  // One element more than the text is allocated, so an empty text still gets an array; only the
  // text's characters are copied, and bytesLength leaves the extra one out.
  auto* bytes = new QVArray<unsigned char>(b.bytesLength + 1);
  std::memcpy(bytes->Data(), text.data(), text.size());
  b.bytes.Reset(bytes);
  return b;
}

// The same record without bytes (text only).
BarcodeInfo TextOnly(const std::string& text, int32_t bytesLength, int format = 0x2) {
  // The length is passed in rather than taken from the text, so a case sets the two separately.
  // Leaving bytes untouched is what makes a comparison fall back to the texts.
  BarcodeInfo b;
  b.text = text;
  b.format = format;
  b.bytesLength = bytesLength;
  return b;
}

// Axis-aligned quad, clockwise on screen, first edge along x.
BarcodeInfo WithRect(int width, int height) {
  // Corner 0 to 1 spans the width and corner 1 to 2 the height. A zero height puts corner 3 on
  // corner 0 and corner 2 on corner 1, which gives the zero-side cases below.
  BarcodeInfo b;
  b.quad[0] = {10, 10};
  b.quad[1] = {10 + width, 10};
  b.quad[2] = {10 + width, 10 + height};
  b.quad[3] = {10, 10 + height};
  return b;
}

void SetQuad(BarcodeInfo& b, cv::Rect r) {
  b.quad[0] = {r.x, r.y};
  b.quad[1] = {r.x + r.width, r.y};
  b.quad[2] = {r.x + r.width, r.y + r.height};
  b.quad[3] = {r.x, r.y + r.height};
}

}  // namespace

TEST(IsSameBarcode, ComparesFormatsThenBytesOrText) {
  struct Case {
    const char* name;
    BarcodeInfo a, b;
    bool same;
  };
  // Only format_2 differs from the record it is compared with, so a mismatch can come from nothing
  // else.
  BarcodeInfo otherGroup2 = Decoded("4006381333931");
  otherGroup2.format_2 = 1;
  // The comparison runs over a's length, so argument order matters: ABC against ABCD is the same
  // barcode, ABCD against ABC is not. Two records with empty texts and equal formats also count as
  // the same.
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
  // The size and aspect rows each break one bound. 100x30 against 100x20 has a size ratio of 1.5,
  // under 1.7, but aspects 3.33 and 5 give 0.67. In every row that is not similar, strong is still
  // true, so it says something only when the function returns true.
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
    // Starting from false proves that the function itself sets strong to true, even where it
    // returns false.
    bool strong = false;
    EXPECT_EQ(IsSimilarBarcodeShape(c.a, c.b, strong, c.mode), c.similar) << c.name;
    EXPECT_EQ(strong, c.strong) << c.name;
  }
}

TEST(IsSimilarBarcodeShape, UnequalOppositeSidesAreNotStrong) {
  BarcodeInfo trapezoid = WithRect(100, 20);
  // Corner 3 moves to (25, 30), which also stretches the fourth side from 20 to 25. The first two
  // sides stay 100 and 20, so the aspect is unchanged and only the opposite sides disagree.
  trapezoid.quad[3].x = 10 + 15;  // third side 85 against the first 100
  bool strong = true;
  EXPECT_TRUE(IsSimilarBarcodeShape(WithRect(100, 20), trapezoid, strong, 1));
  EXPECT_FALSE(strong);
}

TEST(IsBarcodeCornersClose, SixCloseNeedTheOthersWithinHalfAgain) {
  const cv::Point corners[4] = {{100, 100}, {200, 100}, {200, 140}, {100, 140}};
  struct Case {
    const char* name;
    float offX0, offY0;  // of corner 0; the other corners lie exactly
    float offX1;         // of corner 1
    bool close;
  };
  // Tolerances 10 (x) and 4 (y).
  const Case cases[] = {
      {"all exact", 0, 0, 0, true},
      {"one off", 30, 0, 0, true},
      {"two off by 1.4 tolerances", 14, 5.6f, 0, true},
      {"two off by exactly 1.5 tolerances", 15, 6, 0, false},
      {"two far off", 30, 30, 0, false},
      {"three off", 11, 0, 11, false},
  };
  for (const Case& c : cases) {
    cv::Point2f warped[4];
    for (int i = 0; i < 4; ++i) warped[i] = cv::Point2f(corners[i]);
    warped[0] += cv::Point2f(c.offX0, c.offY0);
    warped[1].x += c.offX1;
    // The third deviation is keyed on the case's name, since the struct holds offsets for corners
    // 0 and 1 only. Renaming that case would leave two coordinates at 1.1 tolerances, which pass.
    if (std::string(c.name) == "three off") warped[2].y += 5;
    EXPECT_EQ(IsBarcodeCornersClose(corners, warped, 10, 4), c.close) << c.name;
  }
}

namespace {
// A quad around (1000, 1000) whose first edge's midpoint lies `direction`
// away from its centre.
void QuadFacing(cv::Point direction, cv::Point quad[4]) {
  // e is a tenth of the direction, turned by a right angle; integer division drops the remainder,
  // but m stays the exact midpoint because e is added and subtracted alike. For (100, 0) the
  // corners are (1100, 1010), (1100, 990), (900, 990) and (900, 1010), the last two being the
  // first two mirrored through the centre.
  const cv::Point c(1000, 1000), m = c + direction, e(direction.y / 10, -direction.x / 10);
  quad[0] = m - e;
  quad[1] = m + e;
  quad[2] = 2 * c - quad[0];
  quad[3] = 2 * c - quad[1];
}
}  // namespace

TEST(AdjustMatchedBarcodeVertexOrder, RotatesByTheTurnBetweenFirstEdges) {
  struct Case {
    const char* name;
    cv::Point direction;  // of the quad to adjust; the reference faces (100, 0)
    int shift;            // expected: new corner i = old corner (i + shift) mod 4
    bool adjusted;
  };
  // Angles run from +x toward +y, so (0, -100) counts as 270 degrees. The first two rows straddle
  // the switch: exactly 45 degrees still leaves the order alone.
  const Case cases[] = {
      {"45 degrees stays", {100, 100}, 0, false},
      {"46 degrees turns by one", {100, 104}, 3, true},
      {"180 degrees turns by two", {-100, 0}, 2, true},
      {"270 degrees turns by three", {0, -100}, 1, true},
      {"350 degrees stays", {100, -17}, 0, false},
  };
  cv::Point reference[4];
  QuadFacing({100, 0}, reference);
  for (const Case& c : cases) {
    cv::Point quad[4], old[4];
    QuadFacing(c.direction, quad);
    // The corners are reordered in place, so the old order is kept for comparison. With shift 3,
    // new corner 0 is old corner 3 and new corner 1 is old corner 0.
    std::copy(quad, quad + 4, old);
    EXPECT_EQ(AdjustMatchedBarcodeVertexOrder(reference, quad), c.adjusted) << c.name;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(quad[i], old[(i + c.shift) % 4]) << c.name << " corner " << i;
  }
}

TEST(AlignOverlappedBarcodeQuads, DecodedMatchWinsOverZoneMatch) {
  std::vector<BarcodeInfo> segment(2);
  SetQuad(segment[0], {200, 200, 100, 40});
  SetQuad(segment[1], {600, 600, 100, 40});
  // Frame lists at half the segment's scale: factor 2 brings them over.
  std::vector<BarcodeInfo> decoded(1), zones(2);
  // Doubled, this becomes (202, 200, 100, 40) and the first zone (204, 202, 100, 40). Both overlap
  // segment[0], and the two-pixel difference shows which one was taken.
  SetQuad(decoded[0], {101, 100, 50, 20});
  SetQuad(zones[0], {102, 101, 50, 20});
  SetQuad(zones[1], {500, 500, 50, 20});  // overlaps nothing
  AlignOverlappedBarcodeQuads(segment, decoded, zones, 2.0f);
  EXPECT_EQ(segment[0].quad[0], cv::Point(202, 200));
  EXPECT_EQ(segment[0].quad[2], cv::Point(302, 240));
  EXPECT_EQ(segment[1].quad[0], cv::Point(600, 600));  // no match: unchanged
  // Only a zone matches: the zone's quad is taken.
  std::vector<BarcodeInfo> none;
  // segment[0] still holds the decoded quad from the first call, so reading (204, 202) afterwards
  // proves that this call replaced it.
  AlignOverlappedBarcodeQuads(segment, none, zones, 2.0f);
  EXPECT_EQ(segment[0].quad[0], cv::Point(204, 202));
}
