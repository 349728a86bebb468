// The synchronous road of whole appends with the reader: frames that later
// frames cannot read any more are let go without changing any result, and a
// frame the canvas cannot grow for fails its append while everything
// stitched stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {
namespace {

using orvex::fixtures::ShelfSceneOptions;
using orvex::fixtures::ShelfSweep;
using orvex::fixtures::SweepOptions;

// What a caller gets of a run: every barcode's text and corners, the
// mosaic's size and pixels.
struct Results {
  int code = 0;
  std::vector<std::string> texts;
  std::vector<int> corners;
  int frames = 0, width = 0, height = 0;
  std::vector<unsigned char> pixels;
  bool operator==(const Results& o) const {
    return code == o.code && texts == o.texts && corners == o.corners && frames == o.frames && width == o.width &&
           height == o.height && pixels == o.pixels;
  }
};

Results TakeResults(OrvexInner& engine) {
  Results out;
  OrvexResultArray* array = nullptr;
  out.code = engine.GetFinalResults(&array);
  if (out.code == 0 && array != nullptr && array->resultsCount == 1) {
    const OrvexResult& r = *array->results[0];
    out.frames = r.frameCount;
    for (int b = 0; b < r.barcodeCount; ++b) {
      const ResultBarcode& bc = *r.barcodes[b];
      out.texts.emplace_back(bc.text);
      out.corners.insert(out.corners.end(), {bc.x1, bc.y1, bc.x2, bc.y2, bc.x3, bc.y3, bc.x4, bc.y4});
    }
    const QVBitmap& image = *r.blocks[0];
    out.width = image.width;
    out.height = image.height;
    out.pixels.assign(image.pixels, image.pixels + image.dataSize);
  }
  FreeOrvexResultArray(&array);
  return out;
}

class SyncRoad : public testing::Test {
 protected:
  static void SetUpTestSuite() { SetReaderLibraryPathForTesting(ORVEX_READER_PATH); }

  static void Start(OrvexInner& engine, const ShelfSweep& sweep, const std::string& settings) {
    char message[256] = {};
    ASSERT_EQ(engine.InitRuntimeSettingsWithString(settings.c_str(), message, sizeof message), 0) << message;
    const cv::Size size = sweep.FrameSize();
    const bool colour = sweep.Options().colour;
    ASSERT_EQ(engine.StartOrvexStitchingByBuffer(size.width, size.height, size.width * (colour ? 3 : 1),
                                                 colour ? QOX_IPF_RGB_888 : QOX_IPF_GRAYSCALED),
              0);
  }
};

// Far more frames than the window the road keeps whole: with the frames let
// go along the way, the results are those of a run that keeps every frame.
TEST_F(SyncRoad, FramesLetGoChangeNoResult) {
  SweepOptions options;
  options.frameCount = 120;
  options.frameSize = cv::Size(640, 360);
  options.colour = false;
  const ShelfSweep sweep(orvex::fixtures::ShelfSceneForSweep(options.frameCount), options);
  OrvexInner released, whole;
  whole.m_keepSyncFrameData = true;
  for (OrvexInner* engine : {&released, &whole}) {
    Start(*engine, sweep, "{\"MaxThreadNumber\":1}");
    for (int i = 0; i < sweep.FrameCount(); ++i)
      ASSERT_EQ(engine->AppendNewFrameByBuffer(sweep.Frame(i).data, 0), 0) << i;
  }
  // The window moved on: frame 0 kept its barcodes and size, not its image.
  ASSERT_GT(released.m_infoOfImgs.size(), 60u);
  EXPECT_EQ(released.m_infoOfImgs[0]->Image(), nullptr);
  EXPECT_EQ(released.m_infoOfImgs[0]->m_contours, nullptr);
  EXPECT_NE(whole.m_infoOfImgs[0]->Image(), nullptr);
  EXPECT_EQ(released.m_infoOfImgs[0]->m_successBarcodes.size(), whole.m_infoOfImgs[0]->m_successBarcodes.size());
  EXPECT_EQ(released.m_infoOfImgs.size(), whole.m_infoOfImgs.size());
  const Results a = TakeResults(released), b = TakeResults(whole);
  ASSERT_EQ(a.code, 0);
  EXPECT_FALSE(a.texts.empty());
  EXPECT_TRUE(a == b);
}

// A canvas held at its starting size: an append whose frame lies past it
// returns -10001, and the results stay those of the last frame stitched.
// (Frames after that no longer overlap the last one stitched: they find no
// partner and are taken back, which the append does not count as a failure.)
TEST_F(SyncRoad, AppendThatWouldGrowTheCanvasPastItsCapFails) {
  SweepOptions options;
  options.frameCount = 40;
  options.frameSize = cv::Size(640, 360);
  const ShelfSweep sweep(ShelfSceneOptions{}, options);
  OrvexInner engine;
  Start(engine, sweep, "{\"MaxThreadNumber\":1,\"PreviewImgScaleRatio\":1.0}");
  engine.m_maxCanvasBytes = int64_t(3000) * 3000 * 3;
  Results lastStitched;
  int refused = 0;
  for (int i = 0; i < sweep.FrameCount(); ++i) {
    const int code = engine.AppendNewFrameByBuffer(sweep.Frame(i).data, 0);
    if (code == 0) {
      lastStitched = TakeResults(engine);
      continue;
    }
    ASSERT_EQ(code, -10001) << i;
    ++refused;
    const Results now = TakeResults(engine);
    EXPECT_TRUE(now == lastStitched) << i;
  }
  EXPECT_GE(refused, 2);
  EXPECT_EQ(lastStitched.code, 0);
  EXPECT_FALSE(lastStitched.texts.empty());
  EXPECT_EQ(engine.m_canvas->Cols(), 3000);
}

}  // namespace
}  // namespace quenvale
