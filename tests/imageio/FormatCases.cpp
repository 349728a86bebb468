// The format cases of the image reader tests: every accepted format and
// variant, written with the codec libraries, with the matrix it must give.
// The fuzz targets' seed corpus is written from the same files.
#include "imageio/FormatCases.h"

#include <png.h>
#include <tiffio.h>

#include <functional>

#include <opencv2/imgproc.hpp>

namespace fixtures_io {

namespace {

// A 24-bit BMP row, for example, takes 21 bytes and is padded to 24.
constexpr int kW = 7, kH = 5;  // odd width: every depth gets row padding

// Files and expectations each call this again, so the picture has to be identical on every call.
cv::Mat Grey() { return TestPictureGrey(kW, kH); }
cv::Mat Colour() { return TestPictureBgr(kW, kH); }

// Works on a clone, so the source stays usable for other cases. OpenCV may run forEach on several
// threads, so f must not keep state between pixels. The source must have one 8-bit channel.
cv::Mat Map(const cv::Mat& src, const std::function<uint8_t(uint8_t)>& f) {
    cv::Mat out = src.clone();
    out.forEach<uint8_t>([&](uint8_t& v, const int*) { v = f(v); });
    return out;
}

cv::Mat GreyToBgr(const cv::Mat& g) {
    cv::Mat out;
    // Three equal channels, for grey files that are expected to load as colour.
    cv::merge(std::vector<cv::Mat>{g, g, g}, out);
    return out;
}

std::vector<uint32_t> Palette16() {
    std::vector<uint32_t> p;
    // Packed as 0xRRGGBB: entry 1 has red 64, green 102 and blue 31, giving 0x40661F. The
    // multipliers make the channels differ, so swapped channels change the grey value.
    for (uint32_t i = 0; i < 16; ++i) p.push_back(((i * 53 + 11) & 255) << 16 | ((i * 97 + 5) & 255) << 8 | ((i * 31) & 255));
    return p;
}
// Blue is passed first, taken from the low byte. Red is not masked, so the top byte of an entry
// must be zero.
uint8_t PaletteGreyOf(uint32_t c) { return GreyOf(int(c & 255), int((c >> 8) & 255), int(c >> 16)); }

// Index picture for palette formats: (x + 2y) mod n.
int IndexAt(int x, int y, int n) { return (x + 2 * y) % n; }
cv::Mat PaletteExpected(const std::vector<uint32_t>& pal, int n) {
    // The largest index in the 7 x 5 picture is 6 + 2 * 4 = 14, so with n = 16 nothing wraps. The
    // palette needs at least n entries.
    cv::Mat m(kH, kW, CV_8UC1);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) m.at<uint8_t>(y, x) = PaletteGreyOf(pal[size_t(IndexAt(x, y, n))]);
    return m;
}

Bytes PackBits(const std::vector<int>& v, int bits) {
    // Rounded up to whole bytes: seven 4-bit values are 28 bits and take 4 bytes, and the unused
    // low bits stay zero.
    Bytes row((v.size() * size_t(bits) + 7) / 8, 0);
    for (size_t i = 0; i < v.size(); ++i) {
        const size_t bit = i * size_t(bits);
        // The first value goes into the highest bits. With 4 bits, value 0 is shifted by 4 and
        // value 1 by 0. The width must divide 8 and each value must fit it, or neighbours would
        // overwrite each other.
        row[bit / 8] |= uint8_t(v[i] << (8 - bits - int(bit % 8)));
    }
    return row;
}

// ---- BMP ----------------------------------------------------------------------

std::vector<Bytes> RowsOf(const cv::Mat& m, int channelsOut) {
    std::vector<Bytes> rows;
    for (int y = 0; y < m.rows; ++y) {
        Bytes r;
        for (int x = 0; x < m.cols; ++x) {
            // Channels are copied in OpenCV's blue, green, red order, which is also the order of
            // BMP pixels.
            for (int c = 0; c < m.channels(); ++c) r.push_back(m.ptr<uint8_t>(y)[x * m.channels() + c]);
            // Half transparent on purpose: a reader that blended instead of dropping the byte
            // would change the colours.
            if (channelsOut == 4) r.push_back(128);  // alpha, dropped on load
        }
        rows.push_back(r);
    }
    return rows;
}

FormatCase BmpCase(const std::string& name, BmpSpec layout, cv::Mat expected, int dpi, bool binary = false) {
    // The file is written only when the case runs, so the lambda holds copies of the layout and
    // name. The 0 is the tolerance: BMP is lossless and must match exactly.
    return {name, [layout, name](const TempDir& d) { return d.WriteFile(name + ".bmp", MakeBmp(layout)); }, expected, 0,
            dpi, binary};
}

BmpSpec Bmp24(uint32_t headerSize, bool topDown) {
    BmpSpec s;
    s.width = kW;
    // A negative height is how BMP marks rows stored from the top. The rows are supplied in the
    // same order either way, so both variants share one expected picture.
    s.height = topDown ? -kH : kH;
    s.bits = 24;
    s.headerSize = headerSize;
    s.rows = RowsOf(Colour(), 3);
    return s;
}

BmpSpec Bmp8(uint32_t headerSize, uint32_t clrUsed, int paletteEntries) {
    BmpSpec s;
    s.width = kW;
    s.height = kH;
    s.bits = 8;
    s.headerSize = headerSize;
    // The colour count in the header is separate from the number of entries added below, so a case
    // can make the two disagree.
    s.clrUsed = clrUsed;
    // Multiplying by 0x010101 copies i into all three channels: 5 becomes 0x050505. The index is
    // then its own grey value.
    for (int i = 0; i < paletteEntries; ++i) s.palette.push_back(uint32_t(i) * 0x010101u);
    s.rows = RowsOf(Grey(), 1);
    return s;
}

BmpSpec Bmp1(uint32_t first, uint32_t second) {
    BmpSpec s;
    s.width = kW;
    s.height = kH;
    s.bits = 1;
    // 3780 pixels per metre x 0.0254 is 96.01, which the cases expect as 96 dpi.
    s.ppm = 3780;
    s.palette = {first, second};
    const cv::Mat g = Grey();
    for (int y = 0; y < kH; ++y) {
        std::vector<int> bits;
        // A set bit picks the second palette entry. The bits are the same for both palettes, so
        // exchanging the colours must invert the loaded picture.
        for (int x = 0; x < kW; ++x) bits.push_back(g.at<uint8_t>(y, x) > 127);
        s.rows.push_back(PackBits(bits, 1));
    }
    return s;
}

BmpSpec Bmp4() {
    BmpSpec s;
    s.width = kW;
    s.height = kH;
    s.bits = 4;
    s.palette = Palette16();
    for (int y = 0; y < kH; ++y) {
        std::vector<int> v;
        for (int x = 0; x < kW; ++x) v.push_back(IndexAt(x, y, 16));
        s.rows.push_back(PackBits(v, 4));
    }
    return s;
}

BmpSpec Bmp16(uint32_t compression) {
    BmpSpec s;
    s.width = kW;
    s.height = kH;
    s.bits = 16;
    s.compression = compression;
    if (compression == 3) s.masks = {0xF800, 0x07E0, 0x001F};  // 5-6-5, still read as 5-5-5
    const cv::Mat c = Colour();
    for (int y = 0; y < kH; ++y) {
        Bytes r;
        for (int x = 0; x < kW; ++x) {
            const cv::Vec3b p = c.at<cv::Vec3b>(y, x);
            // Five bits per channel with red on top: red 200, green 100, blue 50 become 25, 12 and
            // 6, packed as 0x6586. The layout stays 5-5-5 even when the masks say otherwise.
            const uint16_t w = uint16_t((p[2] >> 3) << 10 | (p[1] >> 3) << 5 | (p[0] >> 3));
            // Low byte first, as BMP stores its 16-bit values.
            r.push_back(uint8_t(w));
            r.push_back(uint8_t(w >> 8));
        }
        s.rows.push_back(r);
    }
    return s;
}

cv::Mat Expected555() {
    cv::Mat e = Colour().clone();
    e.forEach<cv::Vec3b>([](cv::Vec3b& p, const int*) {
        // Five bits are shifted back up with zeros below, not stretched: 255 is stored as 31 and
        // comes back as 248.
        for (int c = 0; c < 3; ++c) p[c] = uint8_t(p[c] & 0xF8);
    });
    return e;
}

std::vector<FormatCase> BmpCases() {
    const cv::Mat bw = Map(Grey(), [](uint8_t v) { return uint8_t(v > 127 ? 255 : 0); });
    // Starts from the 24-bit layout. Depth and rows must be changed together, since each row now
    // has 4 bytes per pixel.
    BmpSpec b32 = Bmp24(40, false);
    b32.bits = 32;
    b32.rows = RowsOf(Colour(), 4);
    BmpSpec b8short = Bmp8(40, 16, 16);
    // Indexes reach 19 while the palette ends at 15. Pixels with 16 to 19 are expected to be
    // black.
    b8short.rows = RowsOf(Map(Grey(), [](uint8_t v) { return uint8_t(v % 20); }), 1);
    // The header claims 300 colours, but 256 entries are present, the most an 8-bit index can
    // reach.
    BmpSpec b8big = Bmp8(40, 300, 256);
    const cv::Mat palette16 = PaletteExpected(Palette16(), 16);
    return {
        BmpCase("Bmp1BlackWhite", Bmp1(0x000000, 0xFFFFFF), bw, 96, true),
        BmpCase("Bmp1WhiteBlack", Bmp1(0xFFFFFF, 0x000000), Map(bw, [](uint8_t v) { return uint8_t(255 - v); }),
                96, true),
        BmpCase("Bmp4Palette", Bmp4(), palette16, 0),
        BmpCase("Bmp8Grey", Bmp8(40, 0, 256), Grey(), 0),
        BmpCase("Bmp8ClrUsed16LeavesRestBlack", b8short,
                Map(Grey(), [](uint8_t v) { return uint8_t(v % 20 < 16 ? v % 20 : 0); }), 0),
        BmpCase("Bmp8ClrUsed300Reads256", b8big, Grey(), 0),
        BmpCase("Bmp16Rgb555", Bmp16(0), Expected555(), 0),
        BmpCase("Bmp16Bitfields565ReadAs555", Bmp16(3), Expected555(), 0),
        BmpCase("Bmp24BottomUp", Bmp24(40, false), Colour(), 0),
        BmpCase("Bmp24TopDown", Bmp24(40, true), Colour(), 0),
        BmpCase("Bmp32DropsAlpha", b32, Colour(), 0),
        BmpCase("Bmp24Header52", Bmp24(52, false), Colour(), 0),
        BmpCase("Bmp24Header56", Bmp24(56, false), Colour(), 0),
        BmpCase("Bmp24Header108", Bmp24(108, true), Colour(), 0),
        BmpCase("Bmp24Header124", Bmp24(124, false), Colour(), 0),
        BmpCase("Bmp8Header124", Bmp8(124, 0, 256), Grey(), 0),
    };
}

// ---- PNG ----------------------------------------------------------------------

PngSpec PngOf(int colourType, int depth, const std::function<std::vector<int>(int x, int y)>& px) {
    PngSpec s;
    s.width = kW;
    s.height = kH;
    s.colourType = colourType;
    s.depth = depth;
    for (int y = 0; y < kH; ++y) {
        std::vector<int> row;
        for (int x = 0; x < kW; ++x)
            for (int v : px(x, y)) row.push_back(v);
        s.rows.push_back(row);
    }
    return s;
}

// Without a stored density the cases expect 72 dpi, whereas the BMP cases expect 0.
FormatCase PngCase(const std::string& name, PngSpec layout, cv::Mat expected, int dpi = 72, bool binary = false) {
    return {name, [layout, name](const TempDir& d) { return d.WriteFile(name + ".png", MakePng(layout)); }, expected, 0,
            dpi, binary};
}

PngSpec PngGrey(int depth) {
    const cv::Mat g = Grey();
    // The lambda copies the Mat header, and its reference count keeps the pixels alive.
    return PngOf(PNG_COLOR_TYPE_GRAY, depth, [g, depth](int x, int y) {
        const int v = g.at<uint8_t>(y, x);
        // At 16 bits the low byte is the complement of the high one: 200 becomes 0xC837. Taking
        // the wrong byte then shows at once. Smaller depths keep the top bits, so 200 is 12 at
        // depth 4.
        return std::vector<int>{depth == 16 ? (v << 8 | (255 - v)) : v >> (8 - depth)};
    });
}

cv::Mat PngGreyExpected(int depth) {
    if (depth >= 8) return Grey();
    const int max = (1 << depth) - 1;
    // Spreads the few levels over 0 to 255: at depth 4, 200 becomes 12 and then 12 * 255 / 15 =
    // 204. The division leaves no remainder, because 255 is a multiple of 1, 3 and 15.
    return Map(Grey(), [depth, max](uint8_t v) { return uint8_t((v >> (8 - depth)) * 255 / max); });
}

PngSpec PngRgb(int colourType, int depth) {
    const cv::Mat c = Colour();
    return PngOf(colourType, depth, [c, depth, colourType](int x, int y) {
        const cv::Vec3b p = c.at<cv::Vec3b>(y, x);
        std::vector<int> v;
        // PNG stores red first, so the channels are read in reverse. The filler 0x5A in the low
        // byte must not reach the result.
        for (int ch : {2, 1, 0}) v.push_back(depth == 16 ? (p[ch] << 8 | 0x5A) : p[ch]);
        // Neither alpha value is opaque, yet the expected picture is the plain colour one, which
        // shows that alpha is dropped and not blended.
        if (colourType == PNG_COLOR_TYPE_RGB_ALPHA) v.push_back(depth == 16 ? 0x8000 : 200);
        return v;
    });
}

PngSpec PngPalette(int depth, bool alpha) {
    PngSpec s = PngOf(PNG_COLOR_TYPE_PALETTE, depth, [](int x, int y) { return std::vector<int>{IndexAt(x, y, 16)}; });
    s.palette = Palette16();
    // Covers only the first four entries. PNG treats palette entries beyond this list as opaque.
    if (alpha) s.paletteAlpha = {0, 64, 128, 255};
    return s;
}

std::vector<FormatCase> PngCases() {
    const cv::Mat g = Grey();
    PngSpec greyAlpha = PngOf(PNG_COLOR_TYPE_GRAY_ALPHA, 8, [g](int x, int y) {
        return std::vector<int>{g.at<uint8_t>(y, x), 99};
    });
    PngSpec trnsRgb = PngRgb(PNG_COLOR_TYPE_RGB, 8);
    // A transparent colour key may not alter any pixel: the expected picture is the same as
    // without it.
    trnsRgb.trnsRgb[0] = trnsRgb.trnsRgb[1] = trnsRgb.trnsRgb[2] = 7;
    PngSpec trnsGrey4 = PngGrey(4);
    // The 4-bit grey file with a key is still expected as one channel, while the 16-bit one below
    // is expected as three equal channels.
    trnsGrey4.trnsGrey = 3;
    PngSpec trnsGrey16 = PngGrey(16);
    trnsGrey16.trnsGrey = 1000;
    PngSpec interlaced = PngRgb(PNG_COLOR_TYPE_RGB, 8);
    interlaced.interlaced = true;
    PngSpec phys = PngGrey(8);
    phys.ppm = 3780;
    const cv::Mat palette16 = PaletteExpected(Palette16(), 16);
    return {
        PngCase("PngGrey1", PngGrey(1), PngGreyExpected(1), 72, true),
        PngCase("PngGrey2", PngGrey(2), PngGreyExpected(2)),
        PngCase("PngGrey4", PngGrey(4), PngGreyExpected(4)),
        PngCase("PngGrey8", PngGrey(8), Grey()),
        PngCase("PngGrey16HighByte", PngGrey(16), Grey()),
        PngCase("PngRgb8", PngRgb(PNG_COLOR_TYPE_RGB, 8), Colour()),
        PngCase("PngRgb16HighBytes", PngRgb(PNG_COLOR_TYPE_RGB, 16), Colour()),
        PngCase("PngPalette8", PngPalette(8, false), palette16),
        PngCase("PngPalette4", PngPalette(4, false), palette16),
        PngCase("PngPalette4Trns", PngPalette(4, true), palette16),
        PngCase("PngGreyAlpha8", greyAlpha, GreyToBgr(Grey())),
        PngCase("PngRgba8", PngRgb(PNG_COLOR_TYPE_RGB_ALPHA, 8), Colour()),
        PngCase("PngRgba16", PngRgb(PNG_COLOR_TYPE_RGB_ALPHA, 16), Colour()),
        PngCase("PngRgbTrns", trnsRgb, Colour()),
        PngCase("PngGrey4Trns", trnsGrey4, PngGreyExpected(4)),
        PngCase("PngGrey16Trns", trnsGrey16, GreyToBgr(Grey())),
        PngCase("PngInterlaced", interlaced, Colour()),
        PngCase("PngPhys96Dpi", phys, Grey(), 96),
    };
}

// ---- GIF ----------------------------------------------------------------------

GifFrame FrameOf(int w, int h, int n, int shift) {
    GifFrame f;
    f.width = w;
    f.height = h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f.indexes.push_back(uint8_t((IndexAt(x, y, n) + shift) % n));
    return f;
}

FormatCase GifCase(const std::string& name, std::vector<uint32_t> global, std::vector<GifFrame> frames,
                   cv::Mat expected) {
    // Copies everything, since the file is written later. The screen size comes from the first
    // frame, so the list may not be empty.
    return {name,
            [=](const TempDir& d) {
                return d.WriteFile(name + ".gif", MakeGif(frames[0].width, frames[0].height, global, frames));
            },
            expected, 0, 72};
}

std::vector<FormatCase> GifCases() {
    const std::vector<uint32_t> pal = Palette16();
    std::vector<uint32_t> other;
    // Inverts red and blue and leaves green: 0x40661F becomes 0xBF66E0. Every local colour thus
    // differs from the global one of the same index.
    for (uint32_t c : pal) other.push_back(c ^ 0x00FF00FFu);
    GifFrame local = FrameOf(kW, kH, 16, 0);
    local.localMap = other;
    // Interlaced GIF stores rows 0 and 8 first, then 4, then 2, 6, 10, then the odd rows. With 11
    // rows a wrong row order shows in several passes.
    GifFrame inter = FrameOf(kW, 11, 16, 0);
    inter.interlaced = true;
    // Built here because PaletteExpected has a fixed height. At 11 rows the index reaches 26 and
    // wraps to 10.
    cv::Mat interExpected(11, kW, CV_8UC1);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < kW; ++x) interExpected.at<uint8_t>(y, x) = PaletteGreyOf(pal[size_t(IndexAt(x, y, 16))]);
    GifFrame redBlue;
    redBlue.width = 2;
    redBlue.height = 1;
    redBlue.indexes = {0, 1};
    // Written as numbers, not computed with PaletteGreyOf, so this case fixes the result by
    // itself. Blue must give 28, although rounding 0.114 x 255 would give 29.
    cv::Mat redBlueExpected = (cv::Mat_<uint8_t>(1, 2) << 76, 28);
    return {
        GifCase("GifGlobalMap", pal, {FrameOf(kW, kH, 16, 0)}, PaletteExpected(pal, 16)),
        GifCase("GifLocalMapPreferred", pal, {local}, PaletteExpected(other, 16)),
        GifCase("GifInterlaced", pal, {inter}, interExpected),
        GifCase("GifAnimatedFirstFrame", pal, {FrameOf(kW, kH, 16, 0), FrameOf(kW, kH, 16, 5)},
                PaletteExpected(pal, 16)),
        GifCase("GifRedBlueGreyWeights", {0xFF0000, 0x0000FF}, {redBlue}, redBlueExpected),
    };
}

// ---- TIFF ---------------------------------------------------------------------

TiffPage TiffOf(const cv::Mat& m, int photometric) {
    TiffPage p;
    p.width = m.cols;
    p.height = m.rows;
    p.samples = m.channels();
    p.photometric = photometric;
    for (int y = 0; y < m.rows; ++y) {
        Bytes r;
        for (int x = 0; x < m.cols; ++x) {
            const uint8_t* px = m.ptr<uint8_t>(y) + x * m.channels();
            if (m.channels() == 1) r.push_back(px[0]);
            else {
                r.push_back(px[2]);  // stored RGB
                r.push_back(px[1]);
                r.push_back(px[0]);
                // Alpha keeps its place at the end; only the three colours are reversed.
                if (m.channels() == 4) r.push_back(px[3]);
            }
        }
        p.rows.push_back(r);
    }
    return p;
}

FormatCase TiffCase(const std::string& name, std::vector<TiffPage> pages, cv::Mat expected, int dpi = 72,
                    bool binary = false) {
    return {name,
            [=](const TempDir& d) {
                const std::string path = d.Path(name + ".tif");
                // Throws, so a failed write is not mistaken for a reader error on a missing or
                // partial file.
                if (!MakeTiff(path, pages)) throw std::runtime_error("tiff fixture");
                return path;
            },
            expected, 0, dpi, binary};
}

cv::Mat Oriented(const cv::Mat& stored, int orientation) {
    // Orientation 1 and values without a branch return an unchanged copy. Code 1 mirrors left to
    // right, 0 top to bottom, and -1 does both, which is a half turn.
    cv::Mat out = stored.clone();
    if (orientation == 2) cv::flip(stored, out, 1);
    if (orientation == 3) cv::flip(stored, out, -1);
    if (orientation == 4) cv::flip(stored, out, 0);
    return out;
}

std::vector<FormatCase> TiffCases() {
    std::vector<FormatCase> cases;
    TiffPage bilevel;
    bilevel.width = kW;
    bilevel.height = kH;
    bilevel.bits = 1;
    const cv::Mat g = Grey();
    for (int y = 0; y < kH; ++y) {
        std::vector<int> bits;
        for (int x = 0; x < kW; ++x) bits.push_back(g.at<uint8_t>(y, x) > 127);
        bilevel.rows.push_back(PackBits(bits, 1));
    }
    cases.push_back(TiffCase("Tiff1Bit", {bilevel}, Map(g, [](uint8_t v) { return uint8_t(v > 127 ? 255 : 0); }),
                             72, true));
    // Reuses the same packed bits. Only their meaning changes, so the expected picture is the
    // inverse of the one above.
    TiffPage fax = bilevel;
    fax.photometric = -1;
    fax.compression = COMPRESSION_CCITTFAX4;
    // Without PhotometricInterpretation a fax page is minimum-is-white.
    cases.push_back(TiffCase("Tiff1BitFaxMinIsWhite", {fax},
                             Map(g, [](uint8_t v) { return uint8_t(v > 127 ? 0 : 255); }), 72, true));
    cases.push_back(TiffCase("Tiff8Grey", {TiffOf(g, PHOTOMETRIC_MINISBLACK)}, g));
    cases.push_back(TiffCase("Tiff8MinIsWhite", {TiffOf(g, PHOTOMETRIC_MINISWHITE)},
                             Map(g, [](uint8_t v) { return uint8_t(255 - v); })));
    TiffPage strips = TiffOf(g, PHOTOMETRIC_MINISBLACK);
    // Five rows make strips of 2, 2 and 1, so the last strip is shorter than the others.
    strips.rowsPerStrip = 2;
    cases.push_back(TiffCase("Tiff8GreyStrips", {strips}, g));
    TiffPage palette = TiffOf(Map(g, [](uint8_t v) { return uint8_t(v % 16); }), PHOTOMETRIC_PALETTE);
    std::vector<uint32_t> pal = Palette16();
    // TIFF stores all reds, then all greens, then all blues, with 256 entries each for 8-bit
    // indexes. Entries from 16 on stay black and are not used.
    palette.colourMap.assign(3 * 256, 0);
    for (int i = 0; i < 16; ++i) {
        // Map values have 16 bits. Multiplying by 257 repeats the byte, so 0x40 becomes 0x4040 and
        // 255 becomes 65535.
        palette.colourMap[size_t(i)] = uint16_t(((pal[size_t(i)] >> 16) & 255) * 257);
        palette.colourMap[256 + size_t(i)] = uint16_t(((pal[size_t(i)] >> 8) & 255) * 257);
        palette.colourMap[512 + size_t(i)] = uint16_t((pal[size_t(i)] & 255) * 257);
    }
    cases.push_back(TiffCase("Tiff8Palette", {palette},
                             Map(g, [pal](uint8_t v) { return PaletteGreyOf(pal[size_t(v % 16)]); })));
    cases.push_back(TiffCase("TiffRgb", {TiffOf(Colour(), PHOTOMETRIC_RGB)}, Colour()));
    cv::Mat rgba;
    cv::cvtColor(Colour(), rgba, cv::COLOR_BGR2BGRA);
    cases.push_back(TiffCase("TiffRgba", {TiffOf(rgba, PHOTOMETRIC_RGB)}, Colour()));
    TiffPage grey16;
    grey16.width = kW;
    grey16.height = kH;
    grey16.bits = 16;
    for (int y = 0; y < kH; ++y) {
        Bytes r;
        for (int x = 0; x < kW; ++x) {
            // The low byte 0x33 is filler that must be discarded: 200 is stored as 0xC833 and has
            // to load as 200.
            const uint16_t v = uint16_t(g.at<uint8_t>(y, x) << 8 | 0x33);
            r.push_back(uint8_t(v));  // host order
            r.push_back(uint8_t(v >> 8));
        }
        grey16.rows.push_back(r);
    }
    cases.push_back(TiffCase("Tiff16GreyHighByte", {grey16}, g));
    TiffPage res = TiffOf(g, PHOTOMETRIC_MINISBLACK);
    res.xResolution = 300;
    cases.push_back(TiffCase("Tiff300Dpi", {res}, g, 300));
    TiffPage resCm = TiffOf(g, PHOTOMETRIC_MINISBLACK);
    // 40 dots per centimetre x 2.54 is 101.6, expected as 102 dpi. A reader that ignored the unit
    // would report 40.
    resCm.xResolution = 40;  // 4000 px/m
    resCm.resolutionUnit = RESUNIT_CENTIMETER;
    cases.push_back(TiffCase("TiffResolutionCm", {resCm}, g, 102));
    // The stored pixels are the same for every value; only the tag and the expected picture
    // change. Grey and colour are both covered.
    for (int o = 1; o <= 4; ++o) {
        TiffPage grey = TiffOf(g, PHOTOMETRIC_MINISBLACK);
        grey.orientation = o;
        cases.push_back(TiffCase("TiffGreyOrientation" + std::to_string(o), {grey}, Oriented(g, o)));
        TiffPage rgb = TiffOf(Colour(), PHOTOMETRIC_RGB);
        rgb.orientation = o;
        cases.push_back(TiffCase("TiffRgbOrientation" + std::to_string(o), {rgb}, Oriented(Colour(), o)));
    }
    for (int o : {5, 6, 7, 8}) {  // quarter turns are not applied, only the mirror flags
        TiffPage grey = TiffOf(g, PHOTOMETRIC_MINISBLACK);
        grey.orientation = o;
        // 5 and 7 load like 2, and 6 and 8 like 1, so width and height stay as stored.
        const int asMirrored = o == 5 || o == 7 ? 2 : 1;
        cases.push_back(TiffCase("TiffGreyOrientation" + std::to_string(o), {grey}, Oriented(g, asMirrored)));
    }
    return cases;
}

// ---- JPEG ---------------------------------------------------------------------

cv::Mat Smooth(int channels) {
    // A gentle ramp keeps JPEG loss within the tolerances. The largest value is 40 + 92 + 45 + 60
    // = 237, so no channel wraps past 255 and makes a hard edge.
    cv::Mat m(16, 24, CV_8UC(channels));
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x)
            for (int c = 0; c < channels; ++c) m.ptr<uint8_t>(y)[x * channels + c] = uint8_t(40 + x * 4 + y * 3 + c * 30);
    return m;
}

FormatCase JpegCase(const std::string& name, cv::Mat pixels, int components, cv::Mat expected, int tolerance,
                    int densityUnit = 0, int density = 0, int dpi = 72) {
    return {name,
            [=](const TempDir& d) {
                return d.WriteFile(name + ".jpg", MakeJpeg(pixels, components, 100, densityUnit, density));
            },
            expected, tolerance, dpi};
}

std::vector<FormatCase> JpegCases() {
    // CMYK as decoded: C 0, M 128, Y 255, K 200 -> red 0, green 101, blue 200.
    cv::Mat cmyk(16, 16, CV_8UC4, cv::Scalar(0, 128, 255, 200));
    // Given in OpenCV order, so blue 200 comes first and red 0 last.
    cv::Mat cmykExpected(16, 16, CV_8UC3, cv::Scalar(200, 101, 0));
    // Colour gets a wider tolerance than grey. Density unit 2 means dots per centimetre, so 40
    // again becomes 102 dpi. The progressive cases are spelled out because JpegCase has no
    // parameter for that mode.
    return {
        JpegCase("JpegGrey", Smooth(1), 1, Smooth(1), 3),
        JpegCase("JpegColour", Smooth(3), 3, Smooth(3), 8),
        JpegCase("JpegCmyk", cmyk, 4, cmykExpected, 4),
        JpegCase("Jpeg300Dpi", Smooth(1), 1, Smooth(1), 3, 1, 300, 300),
        JpegCase("JpegDotsPerCm", Smooth(1), 1, Smooth(1), 3, 2, 40, 102),
        // Progressive files (10 and 6 scans) stay well inside the scan limit.
        {"JpegProgressiveColour",
         [](const TempDir& d) { return d.WriteFile("pc.jpg", MakeJpeg(Smooth(3), 3, 100, 0, 0, true)); }, Smooth(3), 8},
        {"JpegProgressiveGrey",
         [](const TempDir& d) { return d.WriteFile("pg.jpg", MakeJpeg(Smooth(1), 1, 100, 0, 0, true)); }, Smooth(1), 3},
    };
}

}  // namespace

std::vector<FormatCase> AllFormatCases() {
    std::vector<FormatCase> all;
    // The parts are joined in this order and each list keeps its own. Case names also serve as
    // file names in most writers, so a new case needs a name of its own.
    for (auto part : {BmpCases(), PngCases(), GifCases(), TiffCases(), JpegCases()})
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace fixtures_io
