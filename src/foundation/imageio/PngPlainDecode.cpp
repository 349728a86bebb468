// The plain PNG frame read (see the header): the chunks are read and
// checked one by one, the image data inflated in one call, the filters
// undone row by row into the matrix.
#include "foundation/imageio/PngPlainDecode.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "foundation/imageio/PackedDib.h"

namespace {

constexpr uint32_t Tag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}
constexpr uint32_t kIHDR = Tag('I', 'H', 'D', 'R'), kPHYs = Tag('p', 'H', 'Y', 's'), kIDAT = Tag('I', 'D', 'A', 'T'),
                   kIEND = Tag('I', 'E', 'N', 'D');
// libpng's own ceiling on each dimension, as the libpng road sets it.
constexpr uint32_t kMaxDimension = 1u << 20;
// Buffers of frames up to this size are kept for the thread's next frame:
// no fresh pages per frame, and nothing huge held after a large image.
constexpr size_t kKeptBufferBytes = size_t(64) << 20;

uint32_t BigEndian32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool ReadBytes(QVImageIO* io, void* buffer, size_t n) { return n == 0 || io->Read(buffer, n, 1) == 1; }

// A chunk's type and data against the checksum that follows them.
bool ReadCrcMatches(QVImageIO* io, const uint8_t type[4], const uint8_t* data, size_t length) {
    uint8_t stored[4];
    if (!ReadBytes(io, stored, 4)) return false;
    // PNG's checksum is the CRC-32 of gzip, which libdeflate computes.
    uint32_t crc = libdeflate_crc32(0, type, 4);
    if (length > 0) crc = libdeflate_crc32(crc, data, length);
    return crc == BigEndian32(stored);
}

// The thread's buffers and inflater, kept between frames.
struct Scratch {
    std::vector<uint8_t> compressed, raw, zeroRow;
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater{nullptr,
                                                                                          libdeflate_free_decompressor};
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Grows `buffer` to at least `size` bytes without touching its contents
// where it is long enough already (std::vector::resize would zero them).
bool Reserve(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.size() >= size) return true;
    try {
        buffer.resize(std::max(size, buffer.size() + buffer.size() / 2));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void LetGoLarge(std::vector<uint8_t>& buffer) {
    if (buffer.size() > kKeptBufferBytes) std::vector<uint8_t>().swap(buffer);
}

struct Header {
    uint32_t width = 0, height = 0;
    int channels = 0;
    bool hasResolution = false;     // a pHYs chunk came
    bool resolutionInMetres = false;  // in pixels per metre, as the frame keeps it
    int32_t xPixelsPerMetre = 0, yPixelsPerMetre = 0;
};

// IHDR: the one layout this read takes.
bool ReadHeader(QVImageIO* io, Header& h) {
    uint8_t chunk[8 + 13];
    if (!ReadBytes(io, chunk, sizeof chunk) || BigEndian32(chunk) != 13 || BigEndian32(chunk + 4) != kIHDR) return false;
    if (!ReadCrcMatches(io, chunk + 4, chunk + 8, 13)) return false;
    const uint8_t* d = chunk + 8;
    h.width = BigEndian32(d);
    h.height = BigEndian32(d + 4);
    const int depth = d[8], colour = d[9], compression = d[10], filter = d[11], interlace = d[12];
    if (h.width == 0 || h.height == 0 || h.width > kMaxDimension || h.height > kMaxDimension) return false;
    if (depth != 8 || (colour != 0 && colour != 2) || compression != 0 || filter != 0 || interlace != 0) return false;
    h.channels = colour == 2 ? 3 : 1;
    return true;
}

// The chunks after IHDR: one optional pHYs before the image data, the IDAT
// chunks in one run, IEND. The image data are gathered into `compressed`
// (`size` bytes), never more than a sound stream of `rawSize` bytes needs.
bool ReadChunks(QVImageIO* io, Header& h, size_t rawSize, std::vector<uint8_t>& compressed, size_t& size) {
    // Stored deflate blocks add 5 bytes per block of up to 64 KiB, the zlib
    // wrapper 6: a stream longer than this bound (blocks of a quarter of
    // that) is left to libpng, and a header cannot make this read allocate
    // more than the image itself needs.
    const size_t limit = rawSize + 6 + 5 * (rawSize / 16384 + 1);
    size = 0;
    bool inData = false;
    for (;;) {
        uint8_t head[8];
        if (!ReadBytes(io, head, 8)) return false;
        const uint32_t length = BigEndian32(head), type = BigEndian32(head + 4);
        if (type == kIDAT) {
            if (size > 0 && !inData) return false;  // a second run of image data
            if (length > limit - size || !Reserve(compressed, size + length)) return false;
            if (!ReadBytes(io, compressed.data() + size, length)) return false;
            if (!ReadCrcMatches(io, head + 4, compressed.data() + size, length)) return false;
            size += length;
            inData = true;
            continue;
        }
        inData = false;
        if (type == kPHYs) {
            uint8_t d[9];
            if (size > 0 || h.hasResolution || length != 9 || !ReadBytes(io, d, 9) || !ReadCrcMatches(io, head + 4, d, 9))
                return false;
            h.hasResolution = true;
            if (d[8] == 1) {
                h.resolutionInMetres = true;
                h.xPixelsPerMetre = int32_t(BigEndian32(d));
                h.yPixelsPerMetre = int32_t(BigEndian32(d + 4));
            }
            continue;
        }
        if (type == kIEND) return size > 0 && length == 0 && ReadCrcMatches(io, head + 4, nullptr, 0);
        return false;  // any other chunk: libpng's to judge
    }
}

inline int Paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    // Selected without branches: on camera noise the choice is a coin toss.
    const int bOrC = pb <= pc ? b : c;
    return ((pa <= pb) & (pa <= pc)) ? a : bOrC;
}

// One row of filter type F undone into `out`, whose previous row is `up`.
// Pixel p's channel c of the file goes to out[p * N + (Swap ? N - 1 - c : c)]:
// RGB becomes blue, green, red in the same pass, and the predictors read the
// neighbours of the same channel. The left and upper-left neighbours stay in
// registers: read back from the row just written, every pixel would wait
// for its neighbour's store.
template <int N, bool Swap, int F>
void UnfilterRow(const uint8_t* in, const uint8_t* up, uint8_t* out, uint32_t width) {
    int left[N] = {}, upLeft[N] = {};
    for (uint32_t p = 0; p < width; ++p, in += N, up += N, out += N)
        for (int c = 0; c < N; ++c) {
            const int place = Swap ? N - 1 - c : c;
            const int x = in[c], above = up[place];
            int v = x;
            if (F == 1) v = x + left[c];
            if (F == 2) v = x + above;
            if (F == 3) v = x + ((left[c] + above) >> 1);
            if (F == 4) v = x + Paeth(left[c], above, upLeft[c]);
            v &= 0xFF;
            out[place] = uint8_t(v);
            left[c] = v;
            upLeft[c] = above;
        }
}

template <int N, bool Swap>
bool UnfilterRow(int filter, const uint8_t* in, const uint8_t* up, uint8_t* out, uint32_t width) {
    switch (filter) {
    case 0: UnfilterRow<N, Swap, 0>(in, up, out, width); return true;
    case 1: UnfilterRow<N, Swap, 1>(in, up, out, width); return true;
    case 2: UnfilterRow<N, Swap, 2>(in, up, out, width); return true;
    case 3: UnfilterRow<N, Swap, 3>(in, up, out, width); return true;
    case 4: UnfilterRow<N, Swap, 4>(in, up, out, width); return true;
    default: return false;  // no such filter type
    }
}

template <int N, bool Swap>
bool UnfilterImage(const uint8_t* raw, const uint8_t* zeroRow, cv::Mat& mat) {
    const uint32_t width = uint32_t(mat.cols);
    const size_t stride = size_t(width) * N + 1;
    for (int y = 0; y < mat.rows; ++y) {
        const uint8_t* in = raw + size_t(y) * stride;
        const uint8_t* up = y > 0 ? mat.ptr<uint8_t>(y - 1) : zeroRow;
        if (!UnfilterRow<N, Swap>(in[0], in + 1, up, mat.ptr<uint8_t>(y), width)) return false;
    }
    return true;
}

}  // namespace

bool DecodePlainPng(QVImageIO* io, DirectImage* out) {
    if (io == nullptr || out == nullptr) return false;
    Header h;
    if (!ReadHeader(io, h)) return false;
    const size_t rowBytes = size_t(h.width) * size_t(h.channels);
    const size_t rawSize = (rowBytes + 1) * h.height;
    Scratch& s = ThreadScratch();
    size_t compressedSize = 0;
    const bool read = ReadChunks(io, h, rawSize, s.compressed, compressedSize);
    // A 32 KiB window only: zlib refuses distances beyond a smaller window
    // the stream declares, libdeflate reads them.
    bool sound = read && compressedSize >= 2 && s.compressed[0] == 0x78;
    if (sound && !s.inflater) s.inflater.reset(libdeflate_alloc_decompressor());
    sound = sound && s.inflater && Reserve(s.raw, rawSize);
    if (sound) {
        // The stream must fill the image exactly and end with the data.
        size_t used = 0;
        sound = libdeflate_zlib_decompress_ex(s.inflater.get(), s.compressed.data(), compressedSize, s.raw.data(),
                                              rawSize, &used, nullptr) == LIBDEFLATE_SUCCESS &&
                used == compressedSize;
    }
    cv::Mat mat;
    if (sound) {
        sound = Reserve(s.zeroRow, rowBytes) && AllocateImageMat(mat, int(h.height), int(h.width), h.channels == 3 ? CV_8UC3 : CV_8UC1);
        if (sound) std::fill(s.zeroRow.begin(), s.zeroRow.begin() + std::ptrdiff_t(rowBytes), uint8_t(0));
        if (sound)
            sound = h.channels == 3 ? UnfilterImage<3, true>(s.raw.data(), s.zeroRow.data(), mat)
                                    : UnfilterImage<1, false>(s.raw.data(), s.zeroRow.data(), mat);
    }
    LetGoLarge(s.compressed);
    LetGoLarge(s.raw);
    LetGoLarge(s.zeroRow);
    if (!sound) return false;
    out->mat = mat;
    if (h.resolutionInMetres) {
        out->xPixelsPerMetre = h.xPixelsPerMetre;
        out->yPixelsPerMetre = h.yPixelsPerMetre;
    }
    out->binary = false;
    return true;
}
