/*
 * Turns small picture descriptions into encoded image files whose pixels a test already knows. BMP
 * files are assembled byte by byte, while PNG, GIF and JPEG data goes through the codec libraries
 * into a growing Bytes buffer that the caller receives; only the TIFF writer works straight on a
 * path. TempDir supplies a scratch folder and puts such a buffer on disk, and the two test
 * pictures supply repeatable pixel values. The last two functions build deliberately incomplete
 * files, one from raw JPEG markers and one by cutting a finished PNG short.
 */
#include "imageio/ImageFixtures.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fixtures_io {

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a string literal. The result points into this local array, hence the copy into
    // m_path.
    char tmpl[] = "/tmp/orvex_imageio_XXXXXX";
    const char* p = mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    m_path = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, because an
    // exception leaving a destructor would end the test process.
    std::filesystem::remove_all(m_path, ec);
}

// Replaces an existing file of that name. An empty buffer leaves a file of zero bytes.
std::string TempDir::WriteFile(const std::string& name, const Bytes& bytes) const {
    const std::string path = Path(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write fixture " + path);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// A file that cannot be opened gives an empty result, the same as a file with no content, so
// callers cannot tell the two apart.
Bytes ReadFileBytes(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// Each channel follows its own formula and wraps modulo 256, so swapped channels, rows or columns
// show up in a comparison. Pixel (0,0) is B 3, G 100, R 7; at x = 7, y = 0 blue is 7 * 37 + 3 =
// 262, stored as 6.
cv::Mat TestPictureBgr(int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x * 37 + y * 11 + 3), uint8_t(x * 5 + y * 53 + 100),
                                              uint8_t((x ^ y) * 29 + 7));
    return m;
}

// The (x * y) % 7 term keeps the picture from being a plain gradient: x = 2, y = 3 gives 62 + 51 +
// 6 = 119.
cv::Mat TestPictureGrey(int w, int h) {
    cv::Mat m(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<uint8_t>(y, x) = uint8_t(x * 31 + y * 17 + (x * y) % 7);
    return m;
}

// ---- BMP --------------------------------------------------------------------

namespace {
// Little-endian whatever the host's byte order, as BMP fields require. The buffer must already
// reach past the written bytes, since nothing here grows it.
void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
}  // namespace

// Header fields go to fixed offsets up to byte 49, so headerSize must be at least 40. Rows missing
// from the spec stay zero, because the whole buffer is zeroed first.
Bytes MakeBmp(const BmpSpec& s) {
    const int absH = s.height < 0 ? -s.height : s.height;
    // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
    // words, so 12 bytes of which 9 carry pixels.
    const size_t stride = ((size_t(s.width) * s.bits + 31) / 32) * 4;
    const size_t paletteBytes = 4 * s.palette.size();
    // With a 40-byte header the masks follow it and push palette and pixels back. In a longer
    // header the same file offset, 54, lies inside the header, so they take no extra room.
    const size_t offBits = 14 + s.headerSize + (s.headerSize == 40 ? 4 * s.masks.size() : 0) + paletteBytes;
    Bytes b(offBits + stride * size_t(absH), 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, uint32_t(b.size()));
    Put32(b, 10, uint32_t(offBits));
    Put32(b, 14, s.headerSize);
    Put32(b, 18, uint32_t(s.width));
    Put32(b, 22, uint32_t(s.height));
    Put16(b, 26, 1);
    Put16(b, 28, uint32_t(s.bits));
    Put32(b, 30, s.compression);
    Put32(b, 38, uint32_t(s.ppm));
    Put32(b, 42, uint32_t(s.ppm));
    Put32(b, 46, s.clrUsed);
    for (size_t i = 0; i < s.masks.size(); ++i) Put32(b, 54 + 4 * i, s.masks[i]);
    size_t at = 14 + s.headerSize + (s.headerSize == 40 ? 4 * s.masks.size() : 0);
    for (uint32_t c : s.palette) {
        Put32(b, at, c);
        at += 4;
    }
    for (int y = 0; y < absH && y < int(s.rows.size()); ++y) {
        // A positive height means the bottom row comes first in the file: with 4 rows, picture row
        // 0 lands in file row 3. A negative height keeps the given order.
        const int fileRow = s.height < 0 ? y : absH - 1 - y;
        std::memcpy(&b[offBits + size_t(fileRow) * stride], s.rows[y].data(), std::min(stride, s.rows[y].size()));
    }
    return b;
}

// ---- PNG --------------------------------------------------------------------

namespace {
void PngWriteBytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void PngNoFlush(png_structp) {}

// Sixteen-bit samples are stored high byte first, as PNG wants. Below 8 bits the leftmost sample
// takes the highest bits: at depth 2 the samples 1, 2, 3, 0 become 0x6C, and a fifth sample opens
// a second byte. A sample beyond its depth would spill into its neighbour's bits.
Bytes PackPngRow(const std::vector<int>& samples, int depth) {
    Bytes row;
    if (depth == 16) {
        for (int v : samples) {
            row.push_back(uint8_t(v >> 8));
            row.push_back(uint8_t(v));
        }
    } else if (depth == 8) {
        for (int v : samples) row.push_back(uint8_t(v));
    } else {
        const int perByte = 8 / depth;
        row.assign((samples.size() + perByte - 1) / perByte, 0);
        for (size_t i = 0; i < samples.size(); ++i)
            row[i / perByte] |= uint8_t(samples[i] << (8 - depth * (1 + int(i % perByte))));
    }
    return row;
}
}  // namespace

Bytes MakePng(const PngSpec& s) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, where setjmp then returns non-zero; the jump is
    // turned into an exception once the write structures are freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png fixture");
    }
    png_set_write_fn(png, &out, PngWriteBytes, PngNoFlush);
    png_set_IHDR(png, info, png_uint_32(s.width), png_uint_32(s.height), s.depth, s.colourType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    std::vector<png_color> plte;
    for (uint32_t c : s.palette) plte.push_back({uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    if (!plte.empty()) png_set_PLTE(png, info, plte.data(), int(plte.size()));
    png_color_16 trans{};
    // At most one kind of transparency is written: palette alpha wins over a grey key, and a grey
    // key over an RGB key. For RGB only the red value decides whether the key is present.
    if (!s.paletteAlpha.empty()) {
        png_set_tRNS(png, info, s.paletteAlpha.data(), int(s.paletteAlpha.size()), nullptr);
    } else if (s.trnsGrey >= 0) {
        trans.gray = png_uint_16(s.trnsGrey);
        png_set_tRNS(png, info, nullptr, 0, &trans);
    } else if (s.trnsRgb[0] >= 0) {
        trans.red = png_uint_16(s.trnsRgb[0]);
        trans.green = png_uint_16(s.trnsRgb[1]);
        trans.blue = png_uint_16(s.trnsRgb[2]);
        png_set_tRNS(png, info, nullptr, 0, &trans);
    }
    if (s.ppm > 0) png_set_pHYs(png, info, png_uint_32(s.ppm), png_uint_32(s.ppm), PNG_RESOLUTION_METER);
    png_write_info(png, info);
    std::vector<Bytes> rows;
    for (const auto& r : s.rows) rows.push_back(PackPngRow(r, s.depth));
    std::vector<png_bytep> ptrs;
    for (auto& r : rows) ptrs.push_back(r.data());
    // Reads one pointer per image line, so the spec must hold as many rows as its height. It also
    // runs the seven Adam7 passes itself, so interlaced images take the same full rows.
    png_write_image(png, ptrs.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- GIF --------------------------------------------------------------------

namespace {
// Reports the full count back, because giflib treats any other number as a failed write.
int GifWriteBytes(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// GifMakeMapObject accepts only power-of-two sizes, so the list is padded with black: 5 colours
// become 8 entries and 1 becomes 2. An empty list gives null, which means no map.
ColorMapObject* MakeMap(const std::vector<uint32_t>& colours) {
    if (colours.empty()) return nullptr;
    int n = 2;
    while (n < int(colours.size())) n *= 2;
    std::vector<GifColorType> c(size_t(n), GifColorType{0, 0, 0});
    for (size_t i = 0; i < colours.size(); ++i)
        c[i] = {uint8_t(colours[i] >> 16), uint8_t(colours[i] >> 8), uint8_t(colours[i])};
    return GifMakeMapObject(n, c.data());
}
}  // namespace

Bytes MakeGif(int screenW, int screenH, const std::vector<uint32_t>& globalMap, const std::vector<GifFrame>& frames) {
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, GifWriteBytes, &err);
    if (!gif) throw std::runtime_error("gif fixture");
    // Has to precede the screen descriptor, as that call writes the version stamp.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = MakeMap(globalMap);
    EGifPutScreenDesc(gif, screenW, screenH, 8, 0, global);
    for (const GifFrame& f : frames) {
        ColorMapObject* local = MakeMap(f.localMap);
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local);
        // giflib stores lines in the order they arrive, so an interlaced frame must be fed in pass
        // order. For a height of 8 that is 0, 4, 2, 6, 1, 3, 5, 7.
        std::vector<int> order;
        if (f.interlaced) {
            const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int y = start[p]; y < f.height; y += step[p]) order.push_back(y);
        } else {
            for (int y = 0; y < f.height; ++y) order.push_back(y);
        }
        for (int y : order)
            EGifPutLine(gif, const_cast<GifPixelType*>(&f.indexes[size_t(y) * f.width]), f.width);
        GifFreeMapObject(local);
    }
    // Writes the trailer and releases gif, so out is complete only after this call.
    EGifCloseFile(gif, &err);
    GifFreeMapObject(global);
    return out;
}

// ---- TIFF -------------------------------------------------------------------

bool MakeTiff(const std::string& path, const std::vector<TiffPage>& pages) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    for (const TiffPage& p : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(p.height));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(p.samples));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(p.bits));
        if (p.photometric >= 0) TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(p.photometric));
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(p.compression));
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(p.sampleFormat));
        // A rowsPerStrip of 0 still writes the tag, with the page height, which puts the whole
        // page in one strip.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(p.rowsPerStrip > 0 ? p.rowsPerStrip : p.height));
        if (p.samples == 4) {
            uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (p.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(p.orientation));
        if (p.xResolution > 0) {
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, p.xResolution);
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, p.xResolution);
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(p.resolutionUnit));
        }
        if (!p.colourMap.empty()) {
            // The map holds all reds, then all greens, then all blues, and libtiff wants a pointer
            // to each run: for 8 bits, 768 values split at 256 and 512.
            const size_t n = p.colourMap.size() / 3;
            TIFFSetField(tif, TIFFTAG_COLORMAP, p.colourMap.data(), p.colourMap.data() + n,
                         p.colourMap.data() + 2 * n);
        }
        for (int y = 0; y < p.height; ++y) {
            // Copied because TIFFWriteScanline takes a non-const buffer while the page is const.
            Bytes row = p.rows[size_t(y)];
            if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) < 0) {
                TIFFClose(tif);
                return false;
            }
        }
        // Closes the current page and starts an empty directory, so no tag carries over to the
        // next one.
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return true;
}

// ---- JPEG -------------------------------------------------------------------

Bytes MakeJpeg(const cv::Mat& pixels, int components, int quality, int densityUnit, int density, bool progressive) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = JDIMENSION(pixels.cols);
    cinfo.image_height = JDIMENSION(pixels.rows);
    cinfo.input_components = components;
    // Must be set before jpeg_set_defaults, which picks the colour space of the file from it.
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : (components == 3 ? JCS_RGB : JCS_CMYK);
    jpeg_set_defaults(&cinfo);
    if (components == 4) jpeg_set_colorspace(&cinfo, JCS_CMYK);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // The density is stored in the JFIF header, which libjpeg leaves out for CMYK unless asked.
    // Choosing the colour space resets that flag, so this step has to come later.
    if (densityUnit) {
        cinfo.write_JFIF_header = TRUE;
        cinfo.density_unit = UINT8(densityUnit);
        cinfo.X_density = cinfo.Y_density = UINT16(density);
    }
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> line(size_t(pixels.cols) * components);
    for (int y = 0; y < pixels.rows; ++y) {
        const uint8_t* s = pixels.ptr<uint8_t>(y);
        for (int x = 0; x < pixels.cols; ++x) {
            if (components == 3) {  // BGR mat to RGB samples
                line[3 * x] = s[3 * x + 2];
                line[3 * x + 1] = s[3 * x + 1];
                line[3 * x + 2] = s[3 * x];
            } else {
                for (int c = 0; c < components; ++c) line[size_t(components) * x + c] = s[components * x + c];
            }
        }
        JSAMPROW row = line.data();
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest allocates buf with malloc and leaves it to the caller, so it is copied first
    // and freed afterwards. Its final address and size are known only after jpeg_finish_compress.
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

// Each scan adds 10 bytes to a fixed 108, so 100 scans make a 1108-byte file whatever the
// dimensions. Width and height must fit 16 bits.
Bytes MakeEmptyScansJpeg(int width, int height, int scans) {
    Bytes b = {0xFF, 0xD8};
    const auto put = [&b](std::initializer_list<int> bytes) {
        for (int v : bytes) b.push_back(uint8_t(v));
    };
    put({0xFF, 0xDB, 0x00, 67, 0x00});  // one quantisation table of ones
    b.insert(b.end(), 64, 1);
    // Frame header, with sizes high byte first: a width of 300 is stored as 1, 44.
    put({0xFF, 0xC2, 0x00, 11, 8, height >> 8, height & 255, width >> 8, width & 255, 1, 1, 0x11, 0});
    put({0xFF, 0xC4, 0x00, 20, 0x00, 1});  // DC table 0: one code of length 1, for 0
    b.insert(b.end(), 15, 0);
    b.push_back(0);
    for (int i = 0; i < scans; ++i) put({0xFF, 0xDA, 0x00, 8, 1, 1, 0x00, 0, 0, 0});  // DC first scans, no data
    put({0xFF, 0xD9});
    return b;
}

Bytes MakePngWithTextClaim(uint32_t claimedLength) {
    PngSpec s;
    s.width = s.height = 1;
    s.rows = {{7}};
    const Bytes good = MakePng(s);
    // Signature and IHDR (8 + 25 bytes), then a text chunk that claims far
    // more bytes than follow.
    Bytes b(good.begin(), good.begin() + 33);
    // PNG chunk lengths are big-endian, so the highest byte goes first.
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(claimedLength >> (8 * i)));
    for (char c : {'t', 'E', 'X', 't', 'a', '\0', 'b'}) b.push_back(uint8_t(c));
    return b;
}

}  // namespace fixtures_io
