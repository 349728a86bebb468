#pragma once
// Barcode records for the correspondence tests, built in a line each.
#include <cstring>
#include <string>

#include "foundation/QVArray.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace barcodematch {

// A decoded barcode whose bytes are the text's characters.
inline quenvale::BarcodeInfo Decoded(const std::string& text, int format = 0x2) {
  quenvale::BarcodeInfo b;
  b.text = text;
  b.format = format;
  b.bytesLength = static_cast<int32_t>(text.size());
  auto* bytes = new quenvale::QVArray<unsigned char>(b.bytesLength + 1);
  std::memcpy(bytes->Data(), text.data(), text.size());
  b.bytes.Reset(bytes);
  return b;
}

// An axis-aligned quad, clockwise on screen from the top left.
inline void SetRect(quenvale::BarcodeInfo& b, cv::Rect r) {
  b.quad[0] = {r.x, r.y};
  b.quad[1] = {r.x + r.width, r.y};
  b.quad[2] = {r.x + r.width, r.y + r.height};
  b.quad[3] = {r.x, r.y + r.height};
}

inline quenvale::BarcodeInfo DecodedAt(const std::string& text, cv::Rect r) {
  quenvale::BarcodeInfo b = Decoded(text);
  SetRect(b, r);
  return b;
}

}  // namespace barcodematch
