// TIFF reading through libtiff's client interface, page by page.
//
// libtiff reports errors by return values; its messages go to handlers of
// each handle (silent), never to the process-wide ones, so concurrent loads
// do not share any codec state.
#include <tiffio.h>

#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/PackedDib.h"

namespace {

// Directory steps are bounded so that a looping chain cannot spin forever.
constexpr int kMaxTiffSteps = 32767;

tmsize_t TiffReadProc(thandle_t h, void* buffer, tmsize_t size) {
    return size < 0 ? -1 : tmsize_t(static_cast<QVImageIO*>(h)->Read(buffer, 1, size_t(size)));
}

tmsize_t TiffWriteProc(thandle_t h, void* buffer, tmsize_t size) {
    return size < 0 ? -1 : tmsize_t(static_cast<QVImageIO*>(h)->Write(buffer, 1, size_t(size)));
}

toff_t TiffSeekProc(thandle_t h, toff_t offset, int whence) {
    auto* io = static_cast<QVImageIO*>(h);
    const int origin = whence == SEEK_CUR ? 1 : (whence == SEEK_END ? 2 : 0);
    // Offsets are 64-bit; relative seeks carry negative values in two's complement.
    if (io->Seek(int64_t(offset), origin) < 0) return toff_t(-1);
    const int64_t pos = io->Tell();
    return pos < 0 ? toff_t(-1) : toff_t(pos);
}

int TiffCloseProc(thandle_t) { return 0; }  // the stream stays open
toff_t TiffSizeProc(thandle_t h) { return toff_t(static_cast<QVImageIO*>(h)->GetSize()); }
int TiffMapProc(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmapProc(thandle_t, void*, toff_t) {}

int TiffSilentHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* OpenTiff(QVImageIO* io) {
    if (!io || !io->GetHandle() || io->Seek(0, 0) < 0) return nullptr;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(kMaxImageBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffSilentHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffSilentHandler, nullptr);
    TIFF* tif = TIFFClientOpenExt("TIFFIMAGE", "rm", io, TiffReadProc, TiffWriteProc, TiffSeekProc, TiffCloseProc,
                                  TiffSizeProc, TiffMapProc, TiffUnmapProc, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

struct TiffCloser {
    TIFF* tif;
    ~TiffCloser() {
        if (tif) TIFFClose(tif);
    }
};

int ResolutionToPpm(float value, uint16_t unit) {
    const double ppm = unit == RESUNIT_CENTIMETER ? double(value) * 100 + 0.5 : double(value) / 0.0254 + 0.5;
    // A hostile rational can be NaN or huge: only convert what fits.
    return (ppm >= 0 && ppm < double(INT_MAX)) ? int(ppm) : 0;
}

// Pixels per metre of the directory; false when it names no resolution.
bool TiffResolution(TIFF* tif, int* xPpm, int* yPpm) {
    float x = 0, y = 0;
    const bool hasX = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1;
    const bool hasY = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1;
    if (!hasX && !hasY) return false;
    if (!hasX) x = 0;
    if (!hasY) y = x;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    *xPpm = ResolutionToPpm(x, unit);
    *yPpm = ResolutionToPpm(y, unit);
    return true;
}

void SetTiffResolution(TIFF* tif, DibImage* dib) {
    int x = 0, y = 0;
    if (!TiffResolution(tif, &x, &y)) return;
    DibSetResolutionX(dib, x);
    DibSetResolutionY(dib, y);
}

void SetTiffPalette(TIFF* tif, DibRgbQuad* pal, int bits) {
    const int n = 1 << bits;
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) == 1 && red && green && blue) {
        for (int i = 0; i < n; ++i) pal[i] = {uint8_t(blue[i] >> 8), uint8_t(green[i] >> 8), uint8_t(red[i] >> 8), 0};
        return;
    }
    uint16_t photometric = 0;
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
        uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
                         compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
        photometric = fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
    }
    if (bits == 1) {
        const uint8_t w = 255;
        if (photometric == PHOTOMETRIC_MINISWHITE) {
            pal[0] = {w, w, w, 0};
            pal[1] = {0, 0, 0, 0};
        } else if (photometric == PHOTOMETRIC_MINISBLACK) {
            pal[0] = {0, 0, 0, 0};
            pal[1] = {w, w, w, 0};
        } else {
            pal[0] = pal[1] = {0, 0, 0, 0};
        }
        return;
    }
    const int step = 255 / (n - 1);
    for (int i = 0; i < n; ++i) {
        const uint8_t v = uint8_t(photometric == PHOTOMETRIC_MINISBLACK ? i * step : 255 - i * step);
        pal[i] = {v, v, v, 0};
    }
}

// Vertical flip and mirror that the orientation tag asks for.
void OrientationFlips(TIFF* tif, bool* flip, bool* mirror) {
    *flip = *mirror = false;
    uint16_t orientation = 0;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) != 1 || orientation < 1 || orientation > 8) return;
    // Quarter turns (5 to 8) are not applied; only their mirror flags.
    static const bool kFlip[9] = {false, false, false, true, true, false, false, false, false};
    static const bool kMirror[9] = {false, false, true, true, false, true, false, true, false};
    *flip = kFlip[orientation];
    *mirror = kMirror[orientation];
}

void ApplyOrientation(TIFF* tif, DibImage* dib) {
    bool flip = false, mirror = false;
    OrientationFlips(tif, &flip, &mirror);
    if (flip) DibFlipVertical(dib, dib);
    if (mirror) DibMirrorHorizontal(dib, dib);
}

// One sample per pixel, strip by strip; each image row (top row 0) goes to
// store(row, bytes), at most `copy` bytes of it.
template <typename Store>
bool ReadStrips(TIFF* tif, int bits, uint32_t width, uint32_t length, Store store) {
    uint32_t rps = 0;
    if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rps) != 1 || rps < 1 || rps > length) rps = length;
    const uint64_t scanline = (uint64_t(bits) * width + 7) / 8;
    std::vector<uint8_t> strip;
    try {
        strip.resize(size_t(scanline * rps));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t first = 0, s = 0; first < length; first += rps, ++s) {
        std::fill(strip.begin(), strip.end(), 0);
        if (TIFFReadEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size())) < 0) return false;
        for (uint32_t r = first; r < first + rps && r < length; ++r) store(r, &strip[size_t((r - first) * scanline)]);
    }
    return true;
}

// 16-bit samples stay 16-bit grey (the packing keeps their high bytes).
bool ReadStripsToDib(TIFF* tif, DibImage* dib, int bits, uint32_t width, uint32_t length) {
    const uint64_t scanline = (uint64_t(bits) * width + 7) / 8;
    const size_t rowBytes = DibGetRowBytes(dib);
    const size_t copy = scanline < rowBytes ? size_t(scanline) : rowBytes;
    return ReadStrips(tif, bits, width, length, [&](uint32_t r, const uint8_t* row) {
        std::memcpy(DibGetRow(dib, int(length - 1 - r)), row, copy);
    });
}

// The whole image in top-left order through libtiff's RGBA interface; each
// row (top row 0) goes to store(row, words).
template <typename Store>
bool ReadRgba(TIFF* tif, uint32_t width, uint32_t length, Store store) {
    std::vector<uint32_t> raster;
    try {
        raster.resize(size_t(width) * length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Already corrected to top-left order: the orientation table must not be
    // applied a second time on this path.
    if (!TIFFReadRGBAImageOriented(tif, width, length, raster.data(), ORIENTATION_TOPLEFT, 0)) return false;
    for (uint32_t r = 0; r < length; ++r) store(r, &raster[size_t(r) * width]);
    return true;
}

bool ReadRgbaToDib(TIFF* tif, DibImage* dib, uint32_t width, uint32_t length) {
    return ReadRgba(tif, width, length, [&](uint32_t r, const uint32_t* s) {
        uint8_t* d = DibGetRow(dib, int(length - 1 - r));
        for (uint32_t x = 0; x < width; ++x, d += 4) {
            d[0] = uint8_t(TIFFGetB(s[x]));
            d[1] = uint8_t(TIFFGetG(s[x]));
            d[2] = uint8_t(TIFFGetR(s[x]));
            d[3] = uint8_t(TIFFGetA(s[x]));
        }
    });
}

bool OneSampleAccepted(TIFF* tif, int bits) {
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16) return false;  // 2, 12, 24, 32 ... bits
    uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) return false;  // float, signed, complex
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    if (bits == 16 && TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1 &&
        photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)
        return false;  // a 16-bit palette has no 8-bit form here
    return true;
}

void InvertUint16(DibImage* dib) {
    const int w = DibGetWidth(dib), h = DibGetHeight(dib);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(DibGetRow(dib, y));
        for (int x = 0; x < w; ++x) row[x] = uint16_t(0xFFFF - row[x]);
    }
}

// The layout of the current directory: samples per pixel (two count as
// three) and bits per pixel of its bitmap; false for a refused layout.
struct TiffLayout {
    int samples;
    int bits;
    uint32_t width;
    uint32_t length;
};

bool ReadTiffLayout(TIFF* tif, TiffLayout* layout) {
    uint16_t bps = 1, spp = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    const int samples = spp == 2 ? 3 : spp;
    // 64-bit product: both counts are 16-bit fields of the file.
    if (int64_t(samples) * bps > 32) return false;
    if (samples != 1 && samples != 3 && samples != 4) return false;
    if (samples == 1 && !OneSampleAccepted(tif, bps)) return false;
    uint32_t width = 0, length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    if (width == 0 || length == 0 || width > INT_MAX || length > INT_MAX) return false;
    *layout = {samples, samples == 1 ? int(bps) : 32, width, length};
    return true;
}

DibImage* ReadTiffDirectoryToDib(TIFF* tif) {
    TiffLayout l{};
    if (!ReadTiffLayout(tif, &l)) return nullptr;
    const uint32_t width = l.width, length = l.length;
    const int bits = l.bits;
    const bool grey16 = l.samples == 1 && bits == 16;
    DibHolder dib(grey16 ? DibAllocate(int(width), int(length), 16, DibTypeUInt16)
                         : DibAllocate(int(width), int(length), bits, DibTypeBitmap, 0xF800, 0x07E0, 0x001F));
    if (!dib.dib) return nullptr;
    if (l.samples == 1) {
        if (!ReadStripsToDib(tif, dib.dib, bits, width, length)) return nullptr;
    } else if (!ReadRgbaToDib(tif, dib.dib, width, length)) {
        return nullptr;
    }
    SetTiffResolution(tif, dib.dib);
    if (grey16) {
        uint16_t photometric = PHOTOMETRIC_MINISBLACK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        if (photometric == PHOTOMETRIC_MINISWHITE) InvertUint16(dib.dib);
    } else if (bits < 16) {
        SetTiffPalette(tif, DibGetPalette(dib.dib), bits);
    }
    if (l.samples == 1) ApplyOrientation(tif, dib.dib);
    return dib.release();
}

// The current directory straight into the matrix: indexes through the grey
// table of the bitmap's palette, colour from the RGBA words.
DirectLoad ReadTiffDirectoryToMat(TIFF* tif, DirectImage* out) {
    TiffLayout l{};
    if (!ReadTiffLayout(tif, &l)) return DirectLoad::Failed;
    if (l.samples == 1 && l.bits == 16) return DirectLoad::NeedsBitmap;  // 16-bit grey keeps its own conversion
    // The bitmap's own size limits, so that both roads take the same files.
    if (DibCalcAllocSize(int(l.width), int(l.length), l.bits, false) == 0) return DirectLoad::Failed;
    cv::Mat& mat = out->mat;
    const int width = int(l.width);
    if (l.samples == 1) {
        DibRgbQuad palette[256] = {};
        SetTiffPalette(tif, palette, l.bits);
        uint8_t table[256];
        PaletteGreyTable(reinterpret_cast<const uint8_t*>(palette), l.bits, table);
        if (!AllocateImageMat(mat, int(l.length), width, CV_8UC1)) return DirectLoad::Failed;
        const bool read = ReadStrips(tif, l.bits, l.width, l.length, [&](uint32_t r, const uint8_t* row) {
            GreyRowFromIndexes(row, l.bits, table, mat.ptr<uint8_t>(int(r)), width);
        });
        if (!read) return DirectLoad::Failed;
        bool flip = false, mirror = false;
        OrientationFlips(tif, &flip, &mirror);
        if (flip || mirror) cv::flip(mat, mat, flip && mirror ? -1 : (flip ? 0 : 1));
    } else {
        if (!AllocateImageMat(mat, int(l.length), width, CV_8UC3)) return DirectLoad::Failed;
        const bool read = ReadRgba(tif, l.width, l.length, [&](uint32_t r, const uint32_t* s) {
            uint8_t* d = mat.ptr<uint8_t>(int(r));
            for (int x = 0; x < width; ++x, d += 3) {
                d[0] = uint8_t(TIFFGetB(s[x]));
                d[1] = uint8_t(TIFFGetG(s[x]));
                d[2] = uint8_t(TIFFGetR(s[x]));
            }
        });
        if (!read) return DirectLoad::Failed;
    }
    int x = 2835, y = 2835;
    TiffResolution(tif, &x, &y);
    out->xPixelsPerMetre = x;
    out->yPixelsPerMetre = y;
    out->binary = l.bits == 1;
    return DirectLoad::Decoded;
}

}  // namespace

QV_TiffNode::~QV_TiffNode() {
    if (m_tiff) TIFFClose(static_cast<TIFF*>(m_tiff));
}

int QV_TiffNode::GetPageCount() {
    TiffCloser tc{OpenTiff(UsableStream())};
    if (!tc.tif) return 0;
    int count = 1;
    while (count <= kMaxTiffSteps && TIFFReadDirectory(tc.tif) == 1) ++count;
    return count;
}

DibImage* QV_TiffNode::LoadPage(int page) {
    if (page < 0 || page > kMaxTiffSteps) return nullptr;
    TiffCloser tc{OpenTiff(UsableStream())};
    if (!tc.tif) return nullptr;
    for (int i = 0; i < page; ++i)
        if (TIFFReadDirectory(tc.tif) != 1) return nullptr;
    return ReadTiffDirectoryToDib(tc.tif);
}

DirectLoad QV_TiffNode::LoadDirect(DirectImage* out) {
    if (!out) return DirectLoad::Failed;
    TiffCloser tc{OpenTiff(UsableStream())};
    if (!tc.tif) return DirectLoad::Failed;
    const DirectLoad result = ReadTiffDirectoryToMat(tc.tif, out);
    if (result != DirectLoad::Decoded) out->mat.release();
    return result;
}

int QV_TiffNode::ReadPagesWithCallbacks(intptr_t user, ImageStartCallback start, ImagePageCallback image,
                                        ImageEndCallback end, int* pageCount, ImagePageFilter filter, int extra) {
    if (user == 0) return -10002;
    const int count = GetPageCount();
    if (start) start(user, count);
    if (pageCount) *pageCount = count;
    if (!UsableStream()) return -10013;
    m_tiff = OpenTiff(UsableStream());
    if (!m_tiff) return -10013;
    TIFF* tif = static_cast<TIFF*>(m_tiff);
    int result = 0, callbackResult = 0;
    for (int i = 0; i < count; ++i) {
        if (!filter || filter(user, i)) {
            DibHolder dib(ReadTiffDirectoryToDib(tif));
            if (!dib.dib) {
                if (count == 1) {
                    TIFFClose(tif);
                    m_tiff = nullptr;
                    return -10013;
                }
                result = -10013;
            } else {
                size_t size = 0;
                // The callback may throw: the PackedDib must not leak then.
                std::unique_ptr<uint8_t[]> packed(DibToPackedDib(dib.dib, &size));
                if (image) {
                    image(user, packed.get(), size, i, &callbackResult, extra);
                    if (callbackResult != 0) result = callbackResult;
                }
            }
        }
        if (TIFFReadDirectory(tif) != 1) break;
    }
    if (end) end(user);
    TIFFClose(tif);
    m_tiff = nullptr;
    return result;
}
