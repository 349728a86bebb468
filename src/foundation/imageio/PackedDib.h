// Conversion of a PackedDib (BITMAPINFOHEADER, masks or palette, bottom-up
// rows) into an 8-bit image matrix, and the row conversions that the readers
// which decode straight into a matrix share with it.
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

// Grey level of every index of a palette of 2^bits entries of four bytes
// (blue, green, red, reserved).  A 1-bit palette becomes pure black and
// white, the brighter entry white.
void PaletteGreyTable(const uint8_t* palette, int bits, uint8_t table[256]);
// One row of 1, 4 or 8-bit indexes into grey levels.
void GreyRowFromIndexes(const uint8_t* indexes, int bits, const uint8_t table[256], uint8_t* grey, int width);
// One row of 16 (always 5-5-5), 24 or 32-bit pixels into blue, green, red.
void BgrRowFromPixels(const uint8_t* pixels, int bits, uint8_t* bgr, int width);

int PixelsPerMetreToDpi(int32_t pixelsPerMetre);

// Allocates an 8-bit matrix of rows x cols within the pixel cap of the image
// readers; false (and no exception) when the size is refused or no memory is left.
bool AllocateImageMat(cv::Mat& mat, int rows, int cols, int type);
