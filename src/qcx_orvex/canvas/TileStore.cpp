#include "qcx_orvex/canvas/TileStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "foundation/imageio/TileFile.h"

namespace quenvale {

namespace {

// Taken names skipped in one write before it gives up. Two instances that
// share a folder and a block id push each other's counters past their own
// files once; a folder that holds more files of one name pattern than this is
// not a tile folder of ours.
constexpr int kMaxTakenNamesSkipped = 1 << 20;

bool IsDirectory(const std::string& path, bool followLink) {
    struct stat st {};
    const int rc = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const std::string& path, bool followLink) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    return errno == EEXIST && IsDirectory(path, followLink);
}

}  // namespace

bool EnsureTileFolder(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return false;
    // The folders above the tile folder are the caller's: links among them
    // are followed. The tile folder itself must be a real directory.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (!MakeFolder(parent, true)) return false;
    }
    return MakeFolder(path, false);
}

std::string MakeTileFileName(const std::string& folder, int32_t blockId, int32_t counter) {
    return folder + std::to_string(blockId) + "-" + std::to_string(counter) + ".bmp";
}

bool TilePathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool WriteNewTileFile(const cv::Mat& pixels, const std::string& folder, int32_t blockId, int32_t& counter,
                      std::string& path) {
    path.clear();
    if (pixels.type() != CV_8UC3 || pixels.empty()) return false;
    for (int skipped = 0; skipped < kMaxTakenNamesSkipped && counter < INT_MAX; ++skipped) {
        const std::string name = MakeTileFileName(folder, blockId, counter);
        if (WriteTileBmp(pixels, name.c_str())) {
            ++counter;
            path = name;
            return true;
        }
        // A failed exclusive create with the name present means the name is
        // taken; anything else (no folder, no permission, disk full) is a
        // failure that the next attempt retries under the same counter.
        if (!TilePathExists(name)) return false;
        ++counter;
    }
    return false;
}

}  // namespace quenvale
