// The plain PNG frame read without libpng: 8-bit grey or RGB, not
// interlaced, with no chunk besides IHDR, pHYs, IDAT and IEND. That is what
// cameras and frame grabbers write, and libpng's row machinery (a row
// buffer, a transform pass, a copy per row) and zlib's inflate take about
// three times as long as inflating the whole stream at once and undoing the
// filters straight into the frame's matrix.
#pragma once

#include "foundation/imageio/ImageIO.h"

// Decodes the PNG whose signature the stream has just read into `out`
// (colour as blue, green, red). True only for a file that is plain and sound
// in every part (checksums, filter types, exact image data): libpng reads
// the same pixels from it. False for anything else, the stream then at an
// unknown position and `out` untouched: the caller reads the file again
// with libpng, which decides what a damaged or unusual file gives.
bool DecodePlainPng(QVImageIO* io, DirectImage* out);
