// Image files written in the test with the codec libraries themselves (and
// BMP by hand), each from a small known picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace fixtures_io {

using Bytes = std::vector<uint8_t>;

// A private folder removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    std::string WriteFile(const std::string& name, const Bytes& bytes) const;

private:
    std::string m_path;
};

Bytes ReadFileBytes(const std::string& path);

// Grey weights of the palette conversion, in 1/65536.
inline uint8_t GreyOf(int b, int g, int r) { return uint8_t((b * 7424 + g * 38550 + r * 19562) >> 16); }

// A w x h BGR picture with distinct, irregular values.
cv::Mat TestPictureBgr(int w, int h);
cv::Mat TestPictureGrey(int w, int h);

// ---- BMP --------------------------------------------------------------------
struct BmpSpec {
    int width = 0;
    int height = 0;  // as written: negative for top-down
    int bits = 24;
    uint32_t headerSize = 40;
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    int32_t ppm = 0;
    std::vector<uint32_t> palette;  // 0x00RRGGBB entries written to the file
    std::vector<uint32_t> masks;    // written right after the first 40 header bytes
    // Unpadded pixel bytes of each image row, top row first.
    std::vector<Bytes> rows;
};
Bytes MakeBmp(const BmpSpec& layout);

// ---- PNG --------------------------------------------------------------------
struct PngSpec {
    int width = 0;
    int height = 0;
    int colourType = 0;  // PNG_COLOR_TYPE_*
    int depth = 8;
    bool interlaced = false;
    int32_t ppm = 0;                    // pHYs in metres when > 0
    std::vector<uint32_t> palette;      // 0x00RRGGBB
    std::vector<uint8_t> paletteAlpha;  // tRNS of a palette image
    int trnsGrey = -1;                  // tRNS of a grey image
    int trnsRgb[3] = {-1, -1, -1};      // tRNS of an RGB image
    // Samples of each row, top row first, one value per sample (0..2^depth-1).
    std::vector<std::vector<int>> rows;
};
Bytes MakePng(const PngSpec& layout);

// ---- GIF --------------------------------------------------------------------
struct GifFrame {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    std::vector<uint32_t> localMap;  // empty: none
    std::vector<uint8_t> indexes;    // width x height, top row first
};
Bytes MakeGif(int screenW, int screenH, const std::vector<uint32_t>& globalMap, const std::vector<GifFrame>& frames);

// ---- TIFF -------------------------------------------------------------------
struct TiffPage {
    int width = 0;
    int height = 0;
    int samples = 1;
    int bits = 8;
    int photometric = 1;  // PHOTOMETRIC_*; -1: tag absent
    int compression = 1;  // COMPRESSION_*
    int orientation = 0;  // 0: tag absent
    int sampleFormat = 1;
    float xResolution = 0;  // 0: tag absent
    int resolutionUnit = 2;
    int rowsPerStrip = 0;  // 0: tag default
    std::vector<uint16_t> colourMap;  // red, green, blue runs of 2^bits each
    // Raw bytes of each row as stored, top row first (contiguous samples).
    std::vector<Bytes> rows;
};
// Writes every page as one directory of a new file.
bool MakeTiff(const std::string& path, const std::vector<TiffPage>& pages);

// ---- JPEG -------------------------------------------------------------------
// components 1 (grey), 3 (RGB given as BGR mat) or 4 (CMYK bytes, mat of 4
// channels); densityUnit 1 = dots per inch.
Bytes MakeJpeg(const cv::Mat& pixels, int components, int quality, int densityUnit = 0, int density = 0,
               bool progressive = false);

// ---- hostile files ------------------------------------------------------------
// A progressive grey JPEG header of width x height and `scans` DC scans without
// any data: tiny, and every scan is a pass over the whole image.
Bytes MakeEmptyScansJpeg(int width, int height, int scans);
// A 1 x 1 grey PNG cut after a tEXt chunk header that claims this many bytes
// (44 bytes in all).
Bytes MakePngWithTextClaim(uint32_t claimedLength);

}  // namespace fixtures_io
