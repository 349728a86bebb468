// PNG reading and writing through libpng.
//
// libpng reports errors by longjmp.  The functions that call setjmp
// (PngDecode, PngEncode) are C-style: everything they touch lives in a plain
// state struct owned by their caller, so no C++ object is alive across the
// jump and the caller releases the codec and the bitmap on every path.
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/PackedDib.h"

namespace {

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// libpng's own per-dimension ceiling is far above anything decodable; the
// bitmap allocation applies the real pixel cap.  Chunks (profiles, text) are
// capped so that a header cannot demand a huge ancillary buffer, and so is
// the number of ancillary chunks kept, so that a file of endless small text
// chunks cannot grow the info structure without bound.
constexpr png_uint_32 kPngMaxDimension = 1u << 20;
constexpr png_alloc_size_t kPngMaxChunkBytes = 16u << 20;
constexpr png_uint_32 kPngMaxCachedChunks = 128;
// Chunks the decode never looks at.  libpng allocates (and zeroes) the whole
// declared length of a text chunk before reading it, so a 44-byte file that
// claims 2 GB of text would cost 2 GB; skipped chunks are read past in small
// pieces and end at the file's end.
const png_byte kPngSkippedChunks[] = {
    't', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0', 'i', 'T', 'X', 't', '\0', 's', 'P', 'L', 'T', '\0',
    'e', 'X', 'I', 'f', '\0', 't', 'I', 'M', 'E', '\0', 'h', 'I', 'S', 'T', '\0', 'p', 'C', 'A', 'L', '\0',
    's', 'C', 'A', 'L', '\0', 'o', 'F', 'F', 's', '\0'};

struct PngState {
    png_structp png;
    png_infop info;
    QVImageIO* io;
    DibImage* dib;
    png_bytepp rows;
    DirectImage* direct;
    bool needsBitmap;  // the direct decode found a layout only the bitmap reads
};

[[noreturn]] void PngErrorHandler(png_structp png, png_const_charp) {
    // Straight back to the decode's setjmp; returning would let libpng print.
    png_longjmp(png, 1);
}
void PngWarningHandler(png_structp, png_const_charp) {}

void PngReadFromImageIO(png_structp png, png_bytep buffer, png_size_t length) {
    auto* st = static_cast<PngState*>(png_get_io_ptr(png));
    if (length > 0 && st->io->Read(buffer, length, 1) != 1)
        png_error(png, "Read error: invalid or corrupted PNG file");
}

void PngWriteToImageIO(png_structp png, png_bytep data, png_size_t length) {
    auto* st = static_cast<PngState*>(png_get_io_ptr(png));
    if (length > 0 && st->io->Write(data, length, 1) != 1) png_error(png, "Write error");
}

void PngFlush(png_structp) {}

// Transforms by colour type, depth and tRNS; returns the bitmap type or 0.
int SelectPngReadTransforms(png_structp png, png_infop info) {
    const int colour = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    int type = DibTypeBitmap;
    switch (colour) {
    case PNG_COLOR_TYPE_GRAY:
        if (depth == 16) {
            if (trns) {
                png_set_tRNS_to_alpha(png);
                png_set_gray_to_rgb(png);
                type = DibTypeRgba16;
            } else {
                type = DibTypeUInt16;
            }
        } else if (depth == 2 || (trns && depth < 8)) {
            png_set_expand_gray_1_2_4_to_8(png);
        }
        break;
    case PNG_COLOR_TYPE_RGB:
        if (depth == 8) png_set_bgr(png);
        if (trns) png_set_tRNS_to_alpha(png);
        if (depth == 16) type = trns ? DibTypeRgba16 : DibTypeRgb16;
        break;
    case PNG_COLOR_TYPE_PALETTE:
        if (depth == 2 || (trns && depth < 8)) png_set_packing(png);
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        png_set_gray_to_rgb(png);
        if (depth == 8) png_set_bgr(png);
        if (depth == 16) type = DibTypeRgba16;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        if (depth == 8) png_set_bgr(png);
        if (depth == 16) type = DibTypeRgba16;
        break;
    default: return 0;
    }
    if (depth == 16) png_set_swap(png);  // little-endian samples in the bitmap
    double gamma = 0;
    if (png_get_gAMA(png, info, &gamma)) png_set_gamma(png, 2.2, gamma);
    return type;
}

void FillPngPalette(PngState* st, int outColour, int outDepth) {
    DibRgbQuad* pal = DibGetPalette(st->dib);
    if (outColour == PNG_COLOR_TYPE_GRAY && outDepth <= 8) {
        const int n = 1 << outDepth;
        for (int i = 0; i < n; ++i) {
            const uint8_t v = uint8_t(i * 255 / (n - 1));
            pal[i] = {v, v, v, 0};
        }
    } else if (outColour == PNG_COLOR_TYPE_PALETTE) {
        png_colorp plte = nullptr;
        int count = 0;
        if (png_get_PLTE(st->png, st->info, &plte, &count)) {
            const int cap = 1 << outDepth;
            std::memset(pal, 0, 4 * size_t(cap));
            for (int i = 0; i < count && i < cap; ++i) pal[i] = {plte[i].blue, plte[i].green, plte[i].red, 0};
        }
    }
}

void ReadPngExtras(PngState* st, int outColour, int outDepth) {
    png_structp png = st->png;
    png_infop info = st->info;
    png_bytep trans = nullptr;
    int numTrans = 0;
    png_color_16p transColour = nullptr;
    if (png_get_tRNS(png, info, &trans, &numTrans, &transColour)) {
        if (outColour == PNG_COLOR_TYPE_PALETTE) {
            DibSetTransparencyTable(st->dib, trans, numTrans);
        } else if (outColour == PNG_COLOR_TYPE_GRAY && outDepth <= 8 && transColour && transColour->gray < 256) {
            uint8_t table[256];
            std::memset(table, 0xFF, sizeof(table));
            table[transColour->gray] = 0;
            DibSetTransparencyTable(st->dib, table, 256);
        }
    }
    png_color_16p bkgd = nullptr;
    if (DibGetImageType(st->dib) == DibTypeBitmap && png_get_bKGD(png, info, &bkgd))
        DibGetHeader(st->dib)->background = {uint8_t(bkgd->blue), uint8_t(bkgd->green), uint8_t(bkgd->red), 1};
    png_uint_32 xPpm = 0, yPpm = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xPpm, &yPpm, &unit) && unit == PNG_RESOLUTION_METER) {
        DibSetResolutionX(st->dib, int(xPpm));
        DibSetResolutionY(st->dib, int(yPpm));
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) && profile && length >= 4) {
        png_uint_32 declared = png_get_uint_32(profile);
        if (declared > length) declared = length;
        DibSetIccProfile(st->dib, profile, int(declared));
    }
}

// The header chunks with the limits set; runs under the caller's setjmp.
void PngReadHeader(PngState* st) {
    png_set_read_fn(st->png, st, PngReadFromImageIO);
    png_set_sig_bytes(st->png, 8);
    png_set_user_limits(st->png, kPngMaxDimension, kPngMaxDimension);
    png_set_chunk_malloc_max(st->png, kPngMaxChunkBytes);
    png_set_chunk_cache_max(st->png, kPngMaxCachedChunks);
    png_set_keep_unknown_chunks(st->png, PNG_HANDLE_CHUNK_NEVER, kPngSkippedChunks,
                                int(sizeof(kPngSkippedChunks) / 5));
    // The header chunks are read strictly: with benign errors as warnings a
    // chunk whose length is past the limits is not refused but allocated.
    png_read_info(st->png, st->info);
}

// Row pointers into the decode's target, then the whole image; runs under
// the caller's setjmp.
bool PngReadRows(PngState* st, png_uint_32 height, bool intoMatrix) {
    st->rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * height));
    if (!st->rows) return false;
    for (png_uint_32 y = 0; y < height; ++y)
        st->rows[y] = intoMatrix ? st->direct->mat.ptr<uint8_t>(int(y)) : DibGetRow(st->dib, int(height - 1 - y));
    // Only the rows treat benign errors (a bad checksum in image data, say) as warnings.
    png_set_benign_errors(st->png, 1);
    png_read_image(st->png, st->rows);
    return true;
}

// C-style decode: st fields are the only state; false after any error.
bool PngDecode(PngState* st) {
    if (setjmp(png_jmpbuf(st->png))) return false;
    PngReadHeader(st);

    const int type = SelectPngReadTransforms(st->png, st->info);
    if (type == 0) return false;
    png_read_update_info(st->png, st->info);

    const png_uint_32 width = png_get_image_width(st->png, st->info);
    const png_uint_32 height = png_get_image_height(st->png, st->info);
    const int outColour = png_get_color_type(st->png, st->info);
    const int outDepth = png_get_bit_depth(st->png, st->info);
    const int channels = png_get_channels(st->png, st->info);
    if (outColour != PNG_COLOR_TYPE_GRAY && outColour != PNG_COLOR_TYPE_PALETTE && outColour != PNG_COLOR_TYPE_RGB &&
        outColour != PNG_COLOR_TYPE_RGB_ALPHA)
        return false;
    st->dib = DibAllocate(int(width), int(height), channels * outDepth, type);
    if (!st->dib) return false;
    FillPngPalette(st, outColour, outDepth);
    ReadPngExtras(st, outColour, outDepth);

    if (!PngReadRows(st, height, false)) return false;
    if (DibGetBitsPerPixel(st->dib) == 32 && DibGetColorType(st->dib) == DibColorRgbAlpha)
        DibSetTransparent(st->dib, 1);
    png_read_end(st->png, nullptr);
    return true;
}

// The grey level of every index or sample the direct decode stores, from
// the palette the bitmap road gives the same image (bits: its depth there).
void PngGreyTable(PngState* st, int colour, int bits, uint8_t table[256]) {
    uint8_t palette[256 * 4] = {};
    const int entries = 1 << bits;
    if (colour == PNG_COLOR_TYPE_GRAY) {
        for (int i = 0; i < entries; ++i) std::memset(palette + 4 * i, i * 255 / (entries - 1), 3);
    } else {
        png_colorp plte = nullptr;
        int count = 0;
        if (png_get_PLTE(st->png, st->info, &plte, &count))
            for (int i = 0; i < count && i < entries; ++i) {
                palette[4 * i] = plte[i].blue;
                palette[4 * i + 1] = plte[i].green;
                palette[4 * i + 2] = plte[i].red;
            }
    }
    PaletteGreyTable(palette, bits, table);
}

// C-style decode straight into the matrix of st->direct.  Grey and palette
// images come out one byte per sample (then through the grey table), colour
// as blue, green, red with any alpha dropped.  16-bit samples and gamma
// correction are left to the bitmap road (needsBitmap).
bool PngDirectDecode(PngState* st) {
    if (setjmp(png_jmpbuf(st->png))) return false;
    PngReadHeader(st);
    png_structp png = st->png;
    png_infop info = st->info;
    const int colour = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    double gamma = 0;
    if (depth == 16 || png_get_gAMA(png, info, &gamma)) {
        st->needsBitmap = true;
        return false;
    }
    if (SelectPngReadTransforms(png, info) == 0) return false;
    const bool indexed = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_PALETTE;
    // The depth of the bitmap road's indexes, which decides its palette.
    const int bitmapBits = (depth == 2 || (trns && depth < 8)) ? 8 : depth;
    if (indexed && bitmapBits < 8) png_set_packing(png);
    if (!indexed && ((colour & PNG_COLOR_MASK_ALPHA) || trns)) png_set_strip_alpha(png);
    png_read_update_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != (indexed ? 1 : 3)) return false;
    if (!AllocateImageMat(st->direct->mat, int(height), int(width), indexed ? CV_8UC1 : CV_8UC3)) return false;
    if (!PngReadRows(st, height, true)) return false;
    png_read_end(png, nullptr);

    if (indexed && !(colour == PNG_COLOR_TYPE_GRAY && bitmapBits == 8)) {
        uint8_t table[256];
        PngGreyTable(st, colour, bitmapBits, table);
        cv::Mat& mat = st->direct->mat;
        for (int y = 0; y < mat.rows; ++y) GreyRowFromIndexes(mat.ptr<uint8_t>(y), 8, table, mat.ptr<uint8_t>(y), mat.cols);
    }
    st->direct->binary = indexed && bitmapBits == 1;
    png_uint_32 xPpm = 0, yPpm = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xPpm, &yPpm, &unit) && unit == PNG_RESOLUTION_METER) {
        st->direct->xPixelsPerMetre = int32_t(xPpm);
        st->direct->yPixelsPerMetre = int32_t(yPpm);
    }
    return true;
}

// --- writing -----------------------------------------------------------------

bool PngWantsTransparency(const DibImage* dib) {
    const DibImageHeader* hdr = DibGetHeader(dib);
    if (hdr->transparencyCount <= 0) return false;
    const int bits = DibGetBitsPerPixel(dib);
    const int type = DibGetImageType(dib);
    if (type == DibTypeBitmap && bits != 32) return hdr->transparent != 0;
    if (type == DibTypeBitmap) return DibGetColorType(dib) == DibColorRgbAlpha;
    return type == DibTypeRgb16 || type == DibTypeRgbaFloat;
}

bool PngEncode(PngState* st, const DibImage* dib) {
    if (setjmp(png_jmpbuf(st->png))) return false;
    png_structp png = st->png;
    png_infop info = st->info;
    png_set_write_fn(png, st, PngWriteToImageIO, PngFlush);

    const BITMAPINFOHEADER* bih = DibGetInfoHeader(dib);
    const int bits = bih->biBitCount;
    const int width = bih->biWidth, height = bih->biHeight;
    if (bih->biXPelsPerMeter != 0 && bih->biYPelsPerMeter != 0)
        png_set_pHYs(png, info, png_uint_32(bih->biXPelsPerMeter), png_uint_32(bih->biYPelsPerMeter),
                     PNG_RESOLUTION_METER);
    if (bits > 16) {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_PAETH);
        png_set_compression_strategy(png, Z_FILTERED);
    }
    const int depth = bits <= 8 ? bits : 8;
    const bool transparency = PngWantsTransparency(dib);
    const int colourType = DibGetColorType(dib);
    int pngColour;
    bool invert = false;
    if (colourType == DibColorMinIsWhite && !transparency) {
        pngColour = PNG_COLOR_TYPE_GRAY;
        invert = true;
    } else if (colourType == DibColorMinIsBlack && !transparency) {
        pngColour = PNG_COLOR_TYPE_GRAY;
    } else if (colourType == DibColorRgb) {
        pngColour = PNG_COLOR_TYPE_RGB;
    } else if (colourType == DibColorRgbAlpha) {
        pngColour = PNG_COLOR_TYPE_RGB_ALPHA;
    } else if (bits <= 8) {
        pngColour = PNG_COLOR_TYPE_PALETTE;
    } else {
        return false;  // CMYK has no PNG form
    }
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), depth, pngColour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (pngColour == PNG_COLOR_TYPE_PALETTE) {
        png_color plte[256];
        const DibRgbQuad* pal = DibGetPalette(dib);
        const int n = 1 << depth;
        for (int i = 0; i < n; ++i) plte[i] = {pal[i].red, pal[i].green, pal[i].blue};
        png_set_PLTE(png, info, plte, n);
    }
    const DibImageHeader* hdr = DibGetHeader(dib);
    if (hdr->iccSize > 0 && hdr->iccData)
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, hdr->iccData, png_uint_32(hdr->iccSize));
    if (transparency && pngColour == PNG_COLOR_TYPE_PALETTE)
        png_set_tRNS(png, info, hdr->transparencyTable, hdr->transparencyCount, nullptr);
    DibRgbQuad bg;
    if (DibGetBackgroundColor(dib, &bg)) {
        png_color_16 b{};
        b.index = bg.reserved;
        b.red = bg.red;
        b.green = bg.green;
        b.blue = bg.blue;
        png_set_bKGD(png, info, &b);
    }
    png_write_info(png, info);
    if (invert) png_set_invert_mono(png);
    if (bits >= 24) png_set_bgr(png);
    if (bits == 32 && pngColour == PNG_COLOR_TYPE_RGB) png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = height - 1; y >= 0; --y) png_write_row(png, DibGetRow(dib, y));
    png_write_end(png, info);
    return true;
}

}  // namespace

DibImage* QV_PNGNode::Load() {
    QVImageIO* io = UsableStream();
    if (!io) return nullptr;
    uint8_t sig[8];
    if (io->Read(sig, 1, 8) != 8 || std::memcmp(sig, kPngSignature, 8) != 0) return nullptr;
    PngState st{};
    st.io = io;
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorHandler, PngWarningHandler);
    if (!st.png) return nullptr;
    st.info = png_create_info_struct(st.png);
    const bool ok = st.info && PngDecode(&st);
    png_destroy_read_struct(&st.png, st.info ? &st.info : nullptr, nullptr);
    std::free(st.rows);
    if (!ok) {
        DibFree(st.dib);
        return nullptr;
    }
    return st.dib;
}

DirectLoad QV_PNGNode::LoadDirect(DirectImage* out) {
    QVImageIO* io = UsableStream();
    if (!io || !out) return DirectLoad::Failed;
    uint8_t sig[8];
    if (io->Read(sig, 1, 8) != 8 || std::memcmp(sig, kPngSignature, 8) != 0) return DirectLoad::Failed;
    PngState st{};
    st.io = io;
    st.direct = out;
    st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorHandler, PngWarningHandler);
    if (!st.png) return DirectLoad::Failed;
    st.info = png_create_info_struct(st.png);
    const bool ok = st.info && PngDirectDecode(&st);
    png_destroy_read_struct(&st.png, st.info ? &st.info : nullptr, nullptr);
    std::free(st.rows);
    if (ok) return DirectLoad::Decoded;
    out->mat.release();
    return st.needsBitmap ? DirectLoad::NeedsBitmap : DirectLoad::Failed;
}

int QV_PNGNode::Save(const DibImage* dib) {
    QVImageIO* io = UsableStream();
    if (!io || !dib || DibGetImageType(dib) != DibTypeBitmap || DibGetBitsPerPixel(dib) == 16) return 0;
    PngState st{};
    st.io = io;
    st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorHandler, PngWarningHandler);
    if (!st.png) return 0;
    st.info = png_create_info_struct(st.png);
    const bool ok = st.info && PngEncode(&st, dib);
    png_destroy_write_struct(&st.png, st.info ? &st.info : nullptr);
    return ok ? 1 : 0;
}
