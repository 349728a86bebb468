// Conversion of a PackedDib (BITMAPINFOHEADER, masks or palette, bottom-up
// rows) into an 8-bit image matrix.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

enum class PackedDibStatus { Ok, Refused, NoMemory };

// 1, 4 and 8 bits become one-channel grey through the palette, 16, 24 and
// 32 bits three-channel BGR.  Resolutions come out in dots per inch; binary
// is set for 1-bit bitmaps.  `out` is untouched unless the result is Ok.
PackedDibStatus PackedDibToMat(const uint8_t* packedDib, size_t size, cv::Mat& out, int* dpiX, int* dpiY,
                               bool* binary);
