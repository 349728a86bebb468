// The synchronous result record of one barcode: a barcode of the canvas
// list with its corners relative to the result image (the canvas cut to its
// painted bounds). The engine keeps them in m_MapResult; each record owns a
// copy of the barcode bytes, so the records stay valid whatever happens to
// the canvas list afterwards.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

namespace quenvale {

struct MappedBarcode {
    char* bytes = nullptr;  // owned: bytesLength + 1 bytes, the last one 0
    int32_t bytesLength = 0;
    int32_t format = 0;
    const char* formatString = nullptr;  // owned by the barcode reader
    int32_t format_2 = 0;
    const char* formatString_2 = nullptr;  // owned by the barcode reader
    int32_t confidence = 0;
    int32_t maxConfidence = 0;
    // Corners in result-image pixels.
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0, x4 = 0, y4 = 0;

    MappedBarcode() = default;
    MappedBarcode(const MappedBarcode& other) { CopyFrom(other); }
    MappedBarcode(MappedBarcode&& other) noexcept { MoveFrom(other); }
    MappedBarcode& operator=(const MappedBarcode& other) {
        if (this != &other) {
            delete[] bytes;
            bytes = nullptr;
            CopyFrom(other);
        }
        return *this;
    }
    MappedBarcode& operator=(MappedBarcode&& other) noexcept {
        if (this != &other) {
            delete[] bytes;
            MoveFrom(other);
        }
        return *this;
    }
    ~MappedBarcode() { delete[] bytes; }

    // Takes a copy of length bytes (a terminating zero is added); null data
    // gives length zero bytes.
    void SetBytes(const char* data, int32_t length) {
        delete[] bytes;
        bytesLength = length < 0 ? 0 : length;
        bytes = new char[size_t(bytesLength) + 1]();
        if (data != nullptr && bytesLength > 0) std::memcpy(bytes, data, size_t(bytesLength));
    }

private:
    void CopyFields(const MappedBarcode& o) {
        bytesLength = o.bytesLength;
        format = o.format;
        formatString = o.formatString;
        format_2 = o.format_2;
        formatString_2 = o.formatString_2;
        confidence = o.confidence;
        maxConfidence = o.maxConfidence;
        x1 = o.x1, y1 = o.y1, x2 = o.x2, y2 = o.y2, x3 = o.x3, y3 = o.y3, x4 = o.x4, y4 = o.y4;
    }
    void CopyFrom(const MappedBarcode& o) {
        CopyFields(o);
        bytes = nullptr;
        if (o.bytes != nullptr) SetBytes(o.bytes, o.bytesLength);
    }
    void MoveFrom(MappedBarcode& o) noexcept {
        CopyFields(o);
        bytes = std::exchange(o.bytes, nullptr);
        o.bytesLength = 0;
    }
};

}  // namespace quenvale
