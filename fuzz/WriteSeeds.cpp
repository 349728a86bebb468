// Writes the fuzz targets' seed corpus into the folder named on the command
// line, one folder per format: the image files of the reader tests' format
// cases, and a few hostile files of the damaged-file tests, small enough to
// mutate fast.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/imageio/ImageIO.h"
#include "imageio/FormatCases.h"
#include "imageio/ImageFixtures.h"

using namespace fixtures_io;

namespace {

const char* FolderOf(int format) {
    switch (format) {
    case ImageFormatBmp: return "bmp";
    case ImageFormatJpeg: return "jpeg";
    case ImageFormatPng: return "png";
    case ImageFormatTiff: return "tiff";
    case ImageFormatGif: return "gif";
    default: return nullptr;
    }
}

bool WriteSeed(const std::filesystem::path& root, const std::string& name, const Bytes& bytes) {
    const char* folder = bytes.size() >= 12 ? FolderOf(DetectImageFormat(bytes.data())) : nullptr;
    if (!folder) return false;
    std::filesystem::create_directories(root / folder);
    std::ofstream out(root / folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    TempDir dir;
    int written = 0;
    for (const FormatCase& c : AllFormatCases()) written += WriteSeed(root, c.name, ReadFileBytes(c.write(dir)));
    written += WriteSeed(root, "EmptyScans", MakeEmptyScansJpeg(64, 48, 300));
    written += WriteSeed(root, "TextClaim", MakePngWithTextClaim(100000));
    std::printf("%d seed files in %s\n", written, argv[1]);
    return written > 0 ? 0 : 1;
}
