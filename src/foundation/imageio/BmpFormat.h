// Little-endian field access and the 14-byte BMP file header, shared by the
// BMP node and the tile file writer.
#pragma once

#include <cstdint>
#include <cstring>

namespace bmp {

constexpr uint16_t kFileType = 0x4D42;  // "BM"
constexpr int kFileHeaderBytes = 14;
constexpr int kInfoHeaderBytes = 40;

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline void WriteFileHeader(uint8_t out[kFileHeaderBytes], uint32_t fileSize, uint32_t pixelOffset) {
    std::memset(out, 0, kFileHeaderBytes);
    PutLe16(out, kFileType);
    PutLe32(out + 2, fileSize);
    PutLe32(out + 10, pixelOffset);
}

// Padded row bytes in 64 bits: a hostile width times the bit count must not
// wrap before it is checked.
inline uint64_t RowBytes(int64_t width, int bits) { return uint64_t(((width * bits + 31) / 32) * 4); }

}  // namespace bmp
