// The reader's decoded barcodes as the stitcher's intake takes them: the
// text-result copy with its acceptance filter, and the frame record's
// decoded barcodes and remaining zones.
#include <gtest/gtest.h>

#include <string>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/InfoOfImg.h"
#include "reader/ReaderLabelScenes.h"
#include "reader/ReaderTestSupport.h"

namespace {

using namespace reader_test;

TEST(ReaderIntake, DecodedLabelsReachTheFrameRecord) {
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  LabelOptions o;
  o.count = 6;
  const LabelScene scene = MakeLabelScene(21, o);
  ASSERT_EQ(reader.Decode(scene.image), 0);

  // The default MinResultConfidence of every format keeps clean reads.
  quenvale::ReaderTextResultArray* texts = nullptr;
  ASSERT_EQ(quenvale::CollectTextResults(reader.get(), &texts), 0);
  ASSERT_NE(texts, nullptr);
  EXPECT_EQ(texts->resultsCount, static_cast<int32_t>(scene.labels.size()));
  quenvale::FreeTextResultArray(&texts);

  ASSERT_EQ(reader.Decode(scene.image), 0);
  quenvale::InfoOfImg info;
  ASSERT_EQ(quenvale::GetInfosFromBarcodeReader(&info, reader.get(), false), 0);
  ASSERT_EQ(info.m_successBarcodes.size(), scene.labels.size());
  for (const ExpectedLabel& label : scene.labels) {
    bool found = false;
    for (const quenvale::BarcodeInfo& b : info.m_successBarcodes) {
      if (b.text != label.text) continue;
      found = true;
      EXPECT_EQ(b.format, static_cast<int32_t>(label.format));
      ASSERT_NE(b.formatName, nullptr);
      EXPECT_EQ(std::string(b.formatName), ReaderFormatDisplayName(label.format));
      EXPECT_EQ(b.bytesLength, static_cast<int32_t>(label.text.size()));
      ASSERT_NE(b.Bytes(), nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Bytes())), label.text);
      EXPECT_GE(b.confidence, 30);
    }
    EXPECT_TRUE(found) << label.text;
  }
  // Every label decoded: no zone of them is left for the zone filter.
  EXPECT_TRUE(info.m_failedBarcodes.empty());
}

}  // namespace
