// The one range test of a bilinear sample: both the synchronous canvas and
// the barcode patches of stitched segments sample a frame or a canvas only
// where all four neighbours lie inside it.
#pragma once

namespace quenvale {

// True when a bilinear sample at (x, y), in the pixels of a source of
// width x height, has its four neighbours inside the source: 0 <= x, 0 <= y,
// trunc(x) + 1 < width and trunc(y) + 1 < height. A position left of the
// first column or above the first row is outside, however close: the sampler
// would weigh its neighbours with a negative fraction, reaching past the
// edge (and turning dark edge pixels black).
//
// The range is tested in double first, so that NaN and far values fail it
// before any conversion to int; then on the single-precision value that the
// samplers take, since a position just below the last column or row can
// round up onto it.
inline bool HasBilinearNeighbours(double x, double y, int width, int height) {
    if (!(x >= 0.0 && y >= 0.0 && x < double(width) - 1.0 && y < double(height) - 1.0)) return false;
    const float sx = float(x), sy = float(y);
    return int(sx) + 1 < width && int(sy) + 1 < height;
}

}  // namespace quenvale
