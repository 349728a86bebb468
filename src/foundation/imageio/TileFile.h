// Tile files of the block store: plain 24-bit BMP files, 54 bytes of headers
// (resolution 0) and the rows bottom row first, each padded to 4 bytes.
#pragma once

#include <opencv2/core.hpp>

namespace quenvale {

class QVMatrix;

// Writes an 8-bit three-channel matrix as a tile file.  False, with nothing
// written, for any other pixel type; false also when the file exists already,
// cannot be created, or a write or the close fails (the partial file is then
// removed).  The file is created with mode 0600 and never through a link.
bool WriteTileBmp(const cv::Mat& tile, const char* path);

// Reads a tile file back into an 8-bit three-channel matrix.  Returns 0, or
// -10005 (cannot open), -10006 (not a BMP), -10012 (damaged: not 24-bit,
// or short of pixel rows) or -10018 (no memory); `out` is untouched then.
int ReadTileBmp(const char* path, cv::Mat& out);

// The same as a new QVMatrix (count 0, owned by the caller; empty on failure).
QVMatrix* LoadTileFileToMatrix(const char* path, int* error);

}  // namespace quenvale
