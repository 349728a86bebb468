// Copies of the reader's result lists: the per-format acceptance filter, the
// result order, the copy rules (nothing of the copy points into the reader's
// memory, nothing of the reader's memory changes) and the release.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ReaderLayout.h"
#include "qcx_orvex/control/OrvexInner.h"

namespace {

using namespace intaketest;
using quenvale::CollectIntermediateResults;
using quenvale::CollectTextResults;
using quenvale::FreeIntermediateResultArray;
using quenvale::FreeTextResultArray;
using quenvale::ReaderIntermediateResultArray;
using quenvale::ReaderTextResultArray;

// Owns one text-result copy.
struct TextCopy {
  // Stays null if the collector never writes it, and count() reports that as -1, so a missing
  // array can't be mistaken for an empty one, which counts 0.
  ReaderTextResultArray* array = nullptr;
  int code = 0;
  // Keeps the return code instead of checking it, because gtest's ASSERT macros return from the
  // function and can't be used in a constructor. Each test decides what to expect.
  explicit TextCopy(const void* instance) { code = CollectTextResults(instance, &array); }
  // Also runs when a failed ASSERT leaves the test early. Ownership stays with this one object, so
  // hand it on by reference: a member-wise copy would release the same array a second time.
  ~TextCopy() { FreeTextResultArray(&array); }
  int count() const { return array == nullptr ? -1 : array->resultsCount; }
  // No bounds or null check. Assert count() first, since an ASSERT stops the test before a missing
  // entry is dereferenced.
  const ReaderTextResult& at(int i) const { return *array->results[i]; }
};

// Same ownership as TextCopy, with the intermediate collector and its matching release function.
// There is no count() here: tests read array->resultsCount directly and so need a non-null array.
struct IntermediateCopy {
  ReaderIntermediateResultArray* array = nullptr;
  int code = 0;
  explicit IntermediateCopy(const void* instance) { code = CollectIntermediateResults(instance, &array); }
  ~IntermediateCopy() { FreeIntermediateResultArray(&array); }
  const ReaderIntermediateResult& at(int i) const { return *array->results[i]; }
};

// Substitutes a visible marker because building a std::string from a null pointer is undefined. A
// null text then fails a comparison with a readable message.
std::string Text(const ReaderTextResult& r) { return r.barcodeText == nullptr ? "<null>" : r.barcodeText; }

// An instance without results and a null instance are both successes: code 0 and an allocated
// array with count 0. Only the missing output pointer is an error.
TEST(CollectTextResults, NoResultsGiveAnEmptyArrayWithANullPointer) {
  ReaderMemory memory;
  TextCopy empty(memory.Instance());
  // The unary plus yields a temporary value. The gtest macros take their arguments by const
  // reference, which would otherwise bind to the field itself; that is not possible for a member
  // of a packed layout.
  ASSERT_EQ(+empty.code, 0);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(+empty.array->results, nullptr);

  TextCopy none(nullptr);
  EXPECT_EQ(+none.code, 0);
  EXPECT_EQ(none.count(), 0);

  EXPECT_EQ(CollectTextResults(memory.Instance(), nullptr), quenvale::kErrNullPointer);
  ReaderTextResultArray* nothing = nullptr;
  FreeTextResultArray(&nothing);  // a null array is a no-op
  FreeTextResultArray(nullptr);
}

// One result against the per-format records of the settings.
struct FilterCase {
  const char* name;
  // Format of the result, compared with the settings' records for 0x1 and 0x2. The row with 0x20
  // therefore has no record, and its strict minimums don't count.
  int32_t resultFormat;
  int32_t confidence;
  std::string bytes;
  // A plain pointer, unlike bytes, so that a row can pass a null text.
  const char* text;
  // The confidence is read from the extended result. Without one, a result given 99 still counts
  // as 0 and fails a minimum of 1.
  bool withExtended;
  int32_t minConfidence;
  // Only the smallest min over the ranges counts, and an empty list sets no limit. With {5, 9} and
  // {3, 4} the limit is 3: "abc" passes although it lies outside the first range.
  std::vector<ReaderIntRange> bytesRanges;
  std::vector<ReaderIntRange> textRanges;
  bool accepted;
};

// A result passes when its confidence, its byte length and its text length each reach the minimum
// in the record of its format. The comparison is inclusive: 50 against 50 passes, 49 does not.
TEST(CollectTextResults, FormatSpecificationFilterAppliesConfidenceAndSmallestMinimums) {
  const FilterCase cases[] = {
      {"no record of its format", 0x20, 10, "abc", "abc", true, 90, {{5, 9}}, {{5, 9}}, true},
      {"confidence at the minimum", 0x2, 50, "abc", "abc", true, 50, {}, {}, true},
      {"confidence below the minimum", 0x2, 49, "abc", "abc", true, 50, {}, {}, false},
      {"no extended result counts as confidence 0", 0x2, 99, "abc", "abc", false, 1, {}, {}, false},
      {"no extended result, no minimum", 0x2, 99, "abc", "abc", false, 0, {}, {}, true},
      {"bytes below every range", 0x2, 80, "ab", "abcdef", true, 0, {{3, 9}, {5, 9}}, {}, false},
      {"bytes reach the smallest min", 0x2, 80, "abc", "abcdef", true, 0, {{5, 9}, {3, 4}}, {}, true},
      {"text below the smallest min", 0x2, 80, "abcdef", "ab", true, 0, {}, {{4, 9}, {3, 9}}, false},
      {"max values are not applied", 0x2, 80, "abcdefghijkl", "abcdefghijkl", true, 0, {{1, 2}}, {{1, 2}}, true},
      {"null text has length 0", 0x2, 80, "abc", nullptr, true, 0, {}, {{1, 9}}, false},
  };
  for (const FilterCase& c : cases) {
    // Fresh memory for each row, because records and results add up within one ReaderMemory and an
    // earlier row's minimums would reject later results.
    ReaderMemory memory;
    // Its minimums of 99 and 50 would reject every row of the table, so each accepted row also
    // shows that records are selected by format.
    memory.AddSpecification(0x1, 99, {{50, 60}}, {{50, 60}});  // another format: never applied
    memory.AddSpecification(0x2, c.minConfidence, c.bytesRanges, c.textRanges);
    TextSpec layout;
    layout.format = c.resultFormat;
    layout.confidence = c.confidence;
    layout.bytes = c.bytes;
    layout.text = c.text;
    layout.withExtended = c.withExtended;
    memory.AddText(layout);
    TextCopy copy(memory.Instance());
    ASSERT_EQ(+copy.code, 0) << c.name;
    // A rejected result is not an error: the code is still 0 and the array is there with count 0.
    EXPECT_EQ(copy.count(), c.accepted ? 1 : 0) << c.name;
  }
}

// Low (50) passes the first record's 10 but fails the second's 60, high (70) passes both, and
// other has no record for 0x20, so its 5 is enough. With the null entry skipped, two results
// remain.
TEST(CollectTextResults, EveryMatchingRecordIsAppliedAndTheReadersListStaysUntouched) {
  ReaderMemory memory;
  memory.AddSpecification(0x2, 10, {}, {});
  memory.AddSpecification(0x2, 60, {}, {});  // a second record of the same format rejects too
  // Mode 2 orders by position. The reader lists high before other, so the expected reverse order
  // shows that the copy was really sorted.
  memory.SetOrderModes({2});
  // Low and high leave the format unset and count on TextSpec's default being the 0x2 of the two
  // records.
  TextSpec low, high, other;
  low.confidence = 50;
  low.text = "low";
  low.corners = RectangleCorners(10, 300, 50, 20);
  high.confidence = 70;
  high.text = "high";
  high.corners = RectangleCorners(10, 200, 50, 20);
  other.format = 0x20;
  other.name = "EAN_13";
  other.confidence = 5;
  other.text = "other";
  other.corners = RectangleCorners(10, 100, 50, 20);
  memory.AddText(low);
  memory.AddNullTextEntry();
  memory.AddText(high);
  memory.AddText(other);
  // Fetched before the snapshot, so the comparison at the end covers what the collector does and
  // not what this call may set up.
  void* instance = memory.Instance();
  // The snapshot has three levels: the list's bounds, the entry pointers in order, and the raw
  // bytes of each record. Sorting or filtering in place would show in the second, rewriting a
  // field in the third.
  const ReaderList<ReaderTextResult*> before = memory.Raw().textResults;
  std::vector<ReaderTextResult*> entriesBefore(before.begin, before.end);
  std::vector<std::vector<unsigned char>> recordsBefore;
  for (ReaderTextResult* r : entriesBefore) {
    if (r == nullptr) continue;
    const auto* raw = reinterpret_cast<const unsigned char*>(r);
    // Covers the record itself with its pointer values, not the buffers those pointers lead to.
    recordsBefore.emplace_back(raw, raw + sizeof(ReaderTextResult));
  }

  TextCopy copy(instance);
  ASSERT_EQ(copy.count(), 2);
  EXPECT_EQ(Text(copy.at(0)), "other");  // by position: y 100 before y 200
  EXPECT_EQ(Text(copy.at(1)), "high");

  const ReaderList<ReaderTextResult*> after = memory.Raw().textResults;
  EXPECT_EQ(+after.begin, +before.begin);
  EXPECT_EQ(+after.end, +before.end);
  EXPECT_EQ(std::vector<ReaderTextResult*>(after.begin, after.end), entriesBefore);
  size_t k = 0;
  // Skips null entries exactly as the snapshot loop did; otherwise k would pair a record with the
  // bytes of another one.
  for (ReaderTextResult* r : entriesBefore) {
    if (r == nullptr) continue;
    EXPECT_EQ(std::memcmp(r, recordsBefore[k++].data(), sizeof(ReaderTextResult)), 0);
  }
}

struct OrderCase {
  const char* name;
  // As the rows show, 1 orders by confidence, 2 by position and 4 by format name. Other values are
  // skipped, and an empty list is a case of its own.
  std::vector<int32_t> modes;
  std::vector<std::string> expected;
};

// With any mode given, the page comes first: d on page 0 follows the three on page -1 even where
// its confidence is higher than a's. Without modes the page is ignored and d (60) moves ahead of a
// (40).
TEST(CollectTextResults, OrderFollowsThePageThenTheModesInPriorityOrder) {
  // name, format, display name, confidence, x1, y1, page
  struct Entry {
    const char* text;
    int32_t format;
    const char* display;
    int32_t confidence;
    int x, y, page;
  };
  const Entry entries[] = {
      {"a", 0x2, "CODE_128", 40, 300, 50, -1},
      {"b", 0x20, "EAN_13", 90, 100, 50, -1},
      {"c", 0x1, "CODE_39", 60, 200, 10, -1},
      {"d", 0x0, nullptr, 60, 50, 400, 0},  // group 2: ordered by its group-2 name
  };
  // Confidence gives b 90, c 60, a 40. Position gives c at y 10, then b and a, both at y 50, by x
  // 100 and 300. Names give CODE_128, CODE_39, EAN_13. Where c and d tie at 60, the reader's order
  // decides.
  const OrderCase cases[] = {
      {"no modes: confidence only, page ignored", {}, {"b", "c", "d", "a"}},
      {"confidence", {1}, {"b", "c", "a", "d"}},
      {"position: y, then x", {2}, {"c", "b", "a", "d"}},
      {"format names, signed bytes", {4}, {"a", "c", "b", "d"}},
      {"unknown modes are skipped", {8, 16, 2}, {"c", "b", "a", "d"}},
      {"all unknown: reader order after the page", {32}, {"a", "b", "c", "d"}},
  };
  for (const OrderCase& c : cases) {
    ReaderMemory memory;
    memory.SetOrderModes(c.modes);
    // The insertion order a, b, c, d is the reader order that ties and the row with only unknown
    // modes fall back on.
    for (const Entry& e : entries) {
      TextSpec layout;
      layout.text = e.text;
      layout.format = e.format;
      layout.name = e.display;
      // An entry without a group 1 format carries its format and name in the second pair of
      // fields; the others hold the group 2 placeholder name there.
      layout.format_2 = e.format == 0 ? 0x200000 : 0;
      layout.name_2 = e.format == 0 ? "Postnet" : "No Barcode Format in group 2";
      layout.confidence = e.confidence;
      layout.corners = RectangleCorners(e.x, e.y, 40, 20);
      layout.page = e.page;
      memory.AddText(layout);
    }
    TextCopy copy(memory.Instance());
    // Must stop the test on a wrong count, because the loop below reads four entries without
    // checking.
    ASSERT_EQ(copy.count(), 4) << c.name;
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) order.push_back(Text(copy.at(i)));
    EXPECT_EQ(order, c.expected) << c.name;
  }
}

// "GS1 Databar Stacked" is a prefix of the longer name and sorts first. The unnamed result is
// compared as "CODE_39", and C comes before G. The insertion order differs from the expected one,
// so the sort has to do the work.
TEST(CollectTextResults, FormatOrderTakesTheShorterOfEqualPrefixesFirstAndSurvivesNullNames) {
  ReaderMemory memory;
  memory.SetOrderModes({4});
  TextSpec longer, shorter, unnamed;
  longer.text = "long";
  longer.format = 0x4000;
  longer.name = "GS1 Databar Stacked Omnidirectional";
  shorter.text = "short";
  shorter.format = 0x2000;
  shorter.name = "GS1 Databar Stacked";
  unnamed.text = "unnamed";
  unnamed.format = 0x1;
  unnamed.name = nullptr;  // ordered by the engine's name "CODE_39"
  memory.AddText(longer);
  memory.AddText(unnamed);
  memory.AddText(shorter);
  TextCopy copy(memory.Instance());
  ASSERT_EQ(copy.count(), 3);
  EXPECT_EQ(Text(copy.at(0)), "unnamed");
  EXPECT_EQ(Text(copy.at(1)), "short");
  EXPECT_EQ(Text(copy.at(2)), "long");
}

struct TextCopyCase {
  const char* name;
  const char* text;
  std::string expected;
};

// The mark is three bytes and is removed only when more follows: four bytes become "x", three stay
// as they are. A four-byte text with just two bytes of the mark doesn't match and is kept.
TEST(CollectTextResults, ByteOrderMarkIsDroppedOnlyFromTextsLongerThanTheMark) {
  // The literals are split after the mark because a hex escape takes in every hex digit that
  // follows: "\xBFabc" would be read as one oversized escape.
  const TextCopyCase cases[] = {
      {"mark and text", "\xEF\xBB\xBF" "abc", "abc"},
      {"mark alone is kept whole", "\xEF\xBB\xBF", "\xEF\xBB\xBF"},
      {"mark and one byte", "\xEF\xBB\xBF" "x", "x"},
      {"no mark", "plain", "plain"},
      {"half a mark", "\xEF\xBB" "ab", "\xEF\xBB" "ab"},
      {"null text becomes empty", nullptr, ""},
  };
  for (const TextCopyCase& c : cases) {
    ReaderMemory memory;
    TextSpec layout;
    layout.text = c.text;
    memory.AddText(layout);
    TextCopy copy(memory.Instance());
    ASSERT_EQ(copy.count(), 1) << c.name;
    // A null source text is copied as an owned empty string. The check has to come first, since
    // std::string can't be built from null.
    ASSERT_NE(+copy.at(0).barcodeText, nullptr) << c.name;
    EXPECT_EQ(std::string(copy.at(0).barcodeText), c.expected) << c.name;
  }
}

// None of the three results sets a confidence or a position, so they tie and the copy keeps the
// reader's order: full at 0, bare at 1, emptyBytes at 2.
TEST(CollectTextResults, CopyOwnsEveryBufferAndNullsWhatItDidNotDuplicate) {
  ReaderMemory memory;
  TextSpec full;
  full.bytes = "RAW";
  full.accompanying = "acc";
  full.documentName = "doc";
  full.withDetail = true;
  full.withSample = true;
  full.exception = "exc";
  memory.AddText(full);
  TextSpec bare;
  bare.nullBytes = true;
  bare.bytesLength = 5;  // a length without a buffer
  bare.regionName = nullptr;
  // The reverse of the bytes case above: a pointer is set but its length is 0. The copy must end
  // up with null and 0 here too.
  bare.accompanyingPointerWithoutLength = true;
  bare.format = 0x40000;  // PatchCode: no detail record
  bare.name = "PatchCode";
  // The source does get a detail pointer, so the null expected in the copy comes from the format
  // and not from missing input.
  bare.withDetail = true;
  memory.AddText(bare);
  TextSpec emptyBytes;
  emptyBytes.bytes = "";  // a set pointer with length 0
  memory.AddText(emptyBytes);
  TextCopy copy(memory.Instance());
  const ReaderTextResult* source = memory.Raw().textResults.begin[0];
  ASSERT_EQ(copy.count(), 3);
  const ReaderTextResult& a = copy.at(0);
  EXPECT_NE(+a.barcodeBytes, +source->barcodeBytes);
  ASSERT_EQ(+a.barcodeBytesLength, 3);
  EXPECT_EQ(std::memcmp(a.barcodeBytes, "RAW", 4), 0) << "the bytes and their terminating zero";
  // This pointer is shared on purpose, unlike the buffers around it, so the release must not free
  // the format name.
  EXPECT_EQ(+a.barcodeFormatString, +source->barcodeFormatString) << "names are the reader's constants";
  EXPECT_EQ(+a.isDPM, 7);
  ASSERT_NE(+a.exception, nullptr);
  EXPECT_STREQ(a.exception, "exc");
  EXPECT_NE(+a.exception, +source->exception);
  ASSERT_NE(+a.detailedResult, nullptr);
  EXPECT_NE(+a.detailedResult, +source->detailedResult);
  EXPECT_EQ(std::memcmp(a.detailedResult, std::string(72, 'd').data(), 72), 0);
  const ReaderLocalization* where = a.localizationResult;
  ASSERT_NE(where, nullptr);
  EXPECT_NE(where, +source->localizationResult);
  EXPECT_EQ(+where->x3, 300);
  EXPECT_EQ(+where->resultCoordinateType, 1);
  EXPECT_STREQ(where->regionName, "region");
  EXPECT_NE(+where->regionName, +source->localizationResult->regionName);
  EXPECT_STREQ(where->documentName, "doc");
  ASSERT_EQ(+where->accompanyingTextBytesLength, 3);
  // Compares four bytes for a length of three, so the terminating zero added behind the copied
  // bytes is checked as well.
  EXPECT_EQ(std::memcmp(where->accompanyingTextBytes, "acc", 4), 0);
  ASSERT_EQ(+a.resultsCount, 1);
  const ReaderExtendedResult* extended = a.results[0];
  EXPECT_NE(extended, source->results[0]);
  EXPECT_EQ(+extended->confidence, 80);
  EXPECT_NE(+extended->bytes, +source->results[0]->bytes);
  ASSERT_NE(+extended->samplingImageBytes, nullptr);
  EXPECT_EQ(std::memcmp(extended->samplingImageBytes, "abcdefghijkl", 12), 0);
  EXPECT_EQ(+extended->samplingImagePixelFormat, 2);
  ASSERT_NE(+extended->detailedResult, nullptr);

  const ReaderTextResult& b = copy.at(1);
  EXPECT_EQ(+b.barcodeBytes, nullptr);
  // The source says 5 with a null buffer. The copy resets the length, so that a null pointer never
  // comes with a nonzero length.
  EXPECT_EQ(+b.barcodeBytesLength, 0);
  EXPECT_EQ(+b.detailedResult, nullptr) << "PatchCode has no detail record";
  // A null region name stays null, whereas a null barcode text becomes an empty string.
  EXPECT_EQ(+b.localizationResult->regionName, nullptr);
  EXPECT_EQ(+b.localizationResult->accompanyingTextBytes, nullptr);
  EXPECT_EQ(+b.localizationResult->accompanyingTextBytesLength, 0);
  EXPECT_EQ(+b.results[0]->bytes, nullptr);
  EXPECT_EQ(+b.results[0]->samplingImageBytes, nullptr);
  EXPECT_EQ(+b.results[0]->samplingImagePixelFormat, -1);

  const ReaderTextResult& c = copy.at(2);
  EXPECT_EQ(+c.barcodeBytes, nullptr);
  EXPECT_EQ(+c.barcodeBytesLength, 0);
}

// A name is found by the whole value, not bit by bit: 0x3F800 has a family name of its own, while
// 3, the union of 0x1 and 0x2, is "Unknown". Values with the top bit set need the cast because
// they don't fit a positive int.
TEST(FormatNames, TablesAndFormatSpecificationLookup) {
  struct NameCase {
    int format;
    bool group2;
    const char* expected;
  };
  const NameCase cases[] = {
      {0, false, "No Barcode Format in group 1"}, {0x2, false, "CODE_128"},
      {0x3F800, false, "GS1 Databar"},            {static_cast<int>(0x80000000u), false, "GS1 Composite Code"},
      {static_cast<int>(0xFE1FFFFFu), false, "All Supported Code"}, {3, false, "Unknown"},
      {0, true, "No Barcode Format in group 2"},  {0x1000000, true, "Royal Mail 4-State Customer Barcode"},
      {0x1F00000, true, "Postal Code"},           {0x2, false, "CODE_128"},
      {4, true, "Unknown"},
  };
  for (const NameCase& c : cases) {
    const char* name = c.group2 ? quenvale::GetBarcodeFormatName_2(c.format) : quenvale::GetBarcodeFormatName(c.format);
    EXPECT_STREQ(name, c.expected) << std::hex << c.format;
  }

  ReaderMemory memory;
  // Two records share 0x2 to show that the lookup stops at the first, 11. The acceptance filter
  // applies every matching record, so this lookup alone can't stand in for it.
  memory.AddSpecification(0x2, 11, {}, {});
  memory.AddSpecification(0x2, 22, {}, {});
  memory.AddSpecification(0x20, 33, {}, {});
  const ReaderRuntimeSettings* settings = ReaderInstanceSettings(memory.Instance());
  const FormatSpecification* first = quenvale::FindFormatSpecificationById(settings, 0x2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(+first->minResultConfidence, 11) << "the first record of the format";
  EXPECT_EQ(+quenvale::FindFormatSpecificationById(settings, 0x20)->minResultConfidence, 33);
  EXPECT_EQ(quenvale::FindFormatSpecificationById(settings, 0x40), nullptr);
  EXPECT_EQ(quenvale::FindFormatSpecificationById(nullptr, 0x2), nullptr);
}

// A counted object the reader would hand out by reference.
struct Counted : quenvale::QVObjectBase {};

// The copy keeps one entry per reader result, in the order added, so at(0) to at(8) follow the
// AddResult calls. Entries whose elements can't be copied stay in the list with count 0 and a null
// pointer.
TEST(CollectIntermediateResults, ElementsAreCopiedByKindWithOwnedBuffersOnly) {
  ReaderMemory memory;
  // Two rows by three columns of one channel, passed below as width 3 and height 2: 3 * 2 * 1 = 6
  // bytes, and index 5 is the last pixel.
  cv::Mat pixels(2, 3, CV_8UC1, cv::Scalar(9));
  memory.AddResult(IRT_ORIGINAL_IMAGE, kElementImage, {memory.Image(3, 2, 1, pixels)});
  memory.AddResult(IRT_ORIGINAL_IMAGE, kElementImage, {memory.Image(3, 2, 1, cv::Mat())});  // no pixels
  memory.AddResult(IRT_CONTOUR, kElementContour, {memory.Contour({{1, 2}, {3, 4}}), nullptr, memory.Contour({})});
  memory.AddResult(IRT_LINE_SEGMENT, kElementLineSegment, {memory.Line(1, 2, 3, 4)});
  memory.AddResult(IRT_PREDETECTED_REGION, kElementRegion, {memory.Region(5, 10, 20, 30, 40)});
  memory.AddResult(IRT_TYPED_BARCODE_ZONE, kElementLocalization, {memory.Zone(0x2, RectangleCorners(1, 2, 3, 4))});
  ReaderQuadrilateralElement quad{{{1, 1}, {2, 1}, {2, 2}, {1, 2}}};
  memory.AddResult(IRT_PREDETECTED_QUADRILATERAL, kElementQuadrilateral, {&quad});
  // A result whose element pointer is set while the count is 0 or negative.
  ReaderIntermediateResult* negative = memory.AddResult(IRT_CONTOUR, kElementContour, {memory.Contour({{7, 7}})});
  // Set after the element was added, so the pointer is valid while the count is not. The copy
  // turns -3 into 0 and drops the pointer.
  negative->resultsCount = -3;
  ReaderIntermediateResult* unknownKind = memory.AddResult(IRT_TEXT_ZONE, 128, {&quad});

  IntermediateCopy copy(memory.Instance());
  ASSERT_EQ(+copy.code, 0);
  ASSERT_EQ(+copy.array->resultsCount, 9);

  const auto* image = static_cast<const ReaderImageElement*>(copy.at(0).results[0]);
  ASSERT_EQ(+image->bytesLength, 6);
  EXPECT_EQ(image->bytes[5], 9);
  EXPECT_EQ(+copy.at(0).roiId, -1);
  EXPECT_EQ(+copy.at(0).bcmIndex, -1) << "the 256 bytes are copied";
  const auto* noPixels = static_cast<const ReaderImageElement*>(copy.at(1).results[0]);
  EXPECT_EQ(+noPixels->bytes, nullptr);
  EXPECT_EQ(+noPixels->width, 3);

  ASSERT_EQ(+copy.at(2).resultsCount, 3);
  const auto* contour = static_cast<const ReaderContourElement*>(copy.at(2).results[0]);
  ASSERT_EQ(+contour->pointsCount, 2);
  EXPECT_EQ(+contour->points[1].y, 4);
  EXPECT_EQ(copy.at(2).results[1], nullptr) << "a null entry stays in its place";
  const auto* emptyContour = static_cast<const ReaderContourElement*>(copy.at(2).results[2]);
  EXPECT_EQ(+emptyContour->points, nullptr);
  EXPECT_EQ(+emptyContour->pointsCount, 0);

  const auto* line = static_cast<const ReaderLineSegmentElement*>(copy.at(3).results[0]);
  ASSERT_NE(+line->linesConfidenceCoefficients, nullptr);
  EXPECT_EQ(+*line->linesConfidenceCoefficients, 42);
  EXPECT_EQ(+static_cast<const ReaderRegionElement*>(copy.at(4).results[0])->height, 40);
  const auto* zone = static_cast<const ReaderLocalization*>(copy.at(5).results[0]);
  // The third corner's x is the left edge plus the width: 1 + 3 = 4.
  EXPECT_EQ(+zone->x3, 4);
  EXPECT_EQ(+static_cast<const ReaderQuadrilateralElement*>(copy.at(6).results[0])->points[2].x, 2);
  EXPECT_EQ(+copy.at(7).resultsCount, 0);
  EXPECT_EQ(+copy.at(7).results, nullptr);
  EXPECT_EQ(+copy.at(8).results, nullptr) << "unknown kinds keep no pointer into the reader";
  EXPECT_EQ(+copy.at(8).resultsCount, 0);

  // Every pointer of the copy is the engine's own.
  for (int i = 0; i < copy.array->resultsCount; ++i) {
    EXPECT_NE(copy.array->results[i], memory.Raw().intermediateResults.begin[i]);
  }
  // The loop compares the result records; this line adds the element array inside a record, which
  // has to be a separate allocation too.
  EXPECT_NE(+copy.at(0).results, +memory.Raw().intermediateResults.begin[0]->results);
  EXPECT_EQ(+unknownKind->resultsCount, 1) << "the reader's record is not changed";
  EXPECT_EQ(+negative->resultsCount, -3);
}

// All three results share one element. The binarized image and the contour each take a reference,
// so the count goes from 1 to 3; the barcode zone takes none and loses its element.
TEST(CollectIntermediateResults, ObjectReferencesAreRetainedOnlyForImageContourAndLineTypes) {
  // Declared first so that it outlives the memory and the copy: the element stores the address of
  // this holder, not of the counted object.
  quenvale::ObjectRef held(new Counted);
  ReaderObjectReferenceElement element{&held};
  ReaderMemory memory;
  memory.AddResult(IRT_BINARIZED_IMAGE, kElementObjectReference, {&element});
  memory.AddResult(IRT_CONTOUR, kElementObjectReference, {&element});
  memory.AddResult(IRT_TYPED_BARCODE_ZONE, kElementObjectReference, {&element});
  {
    // Lives in an inner scope so that its release happens before the last count is read.
    IntermediateCopy copy(memory.Instance());
    ASSERT_EQ(+copy.array->resultsCount, 3);
    EXPECT_EQ(held.Get()->GetRefCount(), 3) << "the reader's reference and one per copied holder";
    const auto* copied = static_cast<const ReaderObjectReferenceElement*>(copy.at(0).results[0]);
    // The copy has a holder of its own that refers to the same object. Sharing the reader's holder
    // would leave the copy dangling once the reader drops it.
    EXPECT_NE(+copied->holder, &held);
    EXPECT_EQ(static_cast<quenvale::ObjectRef*>(copied->holder)->Get(), held.Get());
    EXPECT_EQ(+copy.at(2).results, nullptr);
  }
  EXPECT_EQ(held.Get()->GetRefCount(), 1) << "released with the copy";
}

TEST(CollectIntermediateResults, EmptyAndNullInstancesGiveAnEmptyArray) {
  ReaderMemory memory;
  IntermediateCopy empty(memory.Instance());
  EXPECT_EQ(+empty.code, 0);
  EXPECT_EQ(+empty.array->resultsCount, 0);
  EXPECT_EQ(+empty.array->results, nullptr);
  IntermediateCopy none(nullptr);
  EXPECT_EQ(+none.array->resultsCount, 0);
  // A null instance alone succeeds, as shown just above, so this error comes from the missing
  // output pointer.
  EXPECT_EQ(CollectIntermediateResults(nullptr, nullptr), quenvale::kErrNullPointer);
  ReaderIntermediateResultArray* nothing = nullptr;
  FreeIntermediateResultArray(&nothing);
}

}  // namespace
