// Every accepted format and variant, written with the codec libraries, loads
// into the expected matrix: size, channels, pixels, resolution and code.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "foundation/imageio/ImageFileLoader.h"
#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/PackedDib.h"
#include "imageio/FormatCases.h"
#include "imageio/ImageFixtures.h"

using namespace fixtures_io;

namespace {

class ImageFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(ImageFormats, LoadsExpectedMatrix) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string path = c.write(dir);
    cv::Mat mat;
    int dpiX = -1, dpiY = -1;
    bool binary = !c.binary;
    ASSERT_EQ(quenvale::LoadImageFileToMat(path.c_str(), mat, &dpiX, &dpiY, &binary), 0);
    ASSERT_EQ(mat.rows, c.expected.rows);
    ASSERT_EQ(mat.cols, c.expected.cols);
    ASSERT_EQ(mat.channels(), c.expected.channels());
    ASSERT_EQ(mat.type(), c.expected.type());
    cv::Mat diff;
    cv::absdiff(mat, c.expected, diff);
    double maxDiff = 0;
    cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
    EXPECT_LE(maxDiff, c.tolerance) << "got\n" << mat << "\nexpected\n" << c.expected;
    EXPECT_EQ(dpiX, c.dpi);
    EXPECT_EQ(dpiY, c.dpi);
    EXPECT_EQ(binary, c.binary);
}

// Frames are decoded straight into their matrix; the bitmap road (bitmap,
// PackedDib, conversion) stays for the layouts that need it.  Both give the
// same matrix, resolution and binary flag for every case.
TEST_P(ImageFormats, DirectRoadGivesTheBitmapRoadsPixels) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string path = c.write(dir);

    int error = -1;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> packed(quenvale::ReadImageFileToPackedDib(path.c_str(), &size, &error));
    ASSERT_EQ(error, 0);
    cv::Mat bitmapRoad;
    int bitmapDpiX = -1, bitmapDpiY = -1;
    bool bitmapBinary = false;
    ASSERT_EQ(PackedDibToMat(packed.get(), size, bitmapRoad, &bitmapDpiX, &bitmapDpiY, &bitmapBinary),
              PackedDibStatus::Ok);

    // The node's own direct decode: taken by every layout but 16-bit samples.
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::unique_ptr<QVImageNode> node = CreateImageNode(DetectImageFileFormat(file));
    ASSERT_TRUE(node);
    AttachImageIO(node.get(), file, 0);
    DirectImage direct;
    const DirectLoad result = node->LoadDirect(&direct);
    std::fclose(file);
    const bool sixteenBits = c.name.find("16") != std::string::npos && c.name.rfind("Bmp", 0) != 0;
    ASSERT_EQ(result, sixteenBits ? DirectLoad::NeedsBitmap : DirectLoad::Decoded);

    cv::Mat loaded;
    int dpiX = -1, dpiY = -1;
    bool binary = !bitmapBinary;
    ASSERT_EQ(quenvale::LoadImageFileToMat(path.c_str(), loaded, &dpiX, &dpiY, &binary), 0);
    for (const cv::Mat* m : {&loaded, result == DirectLoad::Decoded ? &direct.mat : &loaded}) {
        ASSERT_EQ(m->type(), bitmapRoad.type());
        ASSERT_EQ(m->size(), bitmapRoad.size());
        EXPECT_EQ(cv::norm(*m, bitmapRoad, cv::NORM_INF), 0.0);
    }
    EXPECT_EQ(dpiX, bitmapDpiX);
    EXPECT_EQ(dpiY, bitmapDpiY);
    EXPECT_EQ(binary, bitmapBinary);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ImageFormats, testing::ValuesIn(AllFormatCases()),
                         [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

}  // namespace
