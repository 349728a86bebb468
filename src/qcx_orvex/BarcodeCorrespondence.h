#pragma once
// Barcode-level correspondence between frames: the tests the matchers and the
// mosaic mapping share (same barcode, similar quad shape, corners close,
// corner order of a matched pair), the correspondence search that scores a
// warp between two frames by pairing their barcodes and derives at most one
// candidate warp from the pairs, and the alignment of a segment's barcode
// quads to the barcodes of a frame.
//
// Everything runs on the caller's thread and touches only its arguments;
// the search also writes the unmatched marks into the second frame's
// m_successBarcodes (the caller holds both frames for the call).

#include <vector>

#include <opencv2/core/types.hpp>

#include "foundation/QVMatrix.h"
#include "qcx_orvex/InfoOfImg.h"

namespace quenvale {

// ---- barcode-level tests ---------------------------------------------------

// Same format bits and the same first a.bytesLength bytes (both records with
// bytes) or characters (otherwise). The lengths themselves are not compared
// (callers compare bytesLength first), but a b holding fewer bytes or
// characters than that is not the same: nothing is read past b's data.
bool IsSameBarcode(const BarcodeInfo& a, const BarcodeInfo& b);

// Whether the two quads have a similar size and aspect. Side lengths
// s0 = |P1P2|, s1 = |P2P3|, s2 = |P3P4|, s3 = |P4P1| (truncated); the size
// ratio of s0*s1 must stay within 1.7 (mode 1 ignores the size) and the
// aspect ratios within 0.86 of each other. `strong` is set to true on entry;
// on a similar result it tells whether the aspects agree within 0.92 and
// each quad's opposite sides within 0.9. A quad with a zero side is not
// similar.
bool IsSimilarBarcodeShape(const BarcodeInfo& a, const BarcodeInfo& b, bool& strong, int mode);

}  // namespace quenvale
