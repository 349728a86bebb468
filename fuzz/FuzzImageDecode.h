// What every image format fuzz target does with one input: decode it from
// memory by both roads (bitmap, then PackedDib and matrix; and straight into
// a matrix) and check that where both decode they give the same pixels.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns 0 (libFuzzer's convention); aborts when the two roads disagree.
int FuzzImageDecode(int format, const uint8_t* data, size_t size);
