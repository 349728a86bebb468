// Image file loading and saving: the one road by which every image file the
// system reads (frames appended by file, saved result blocks, canvas tiles)
// becomes a matrix.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <opencv2/core.hpp>

#include "foundation/imageio/ImageIO.h"

namespace quenvale {

class QVMatrix;

// Error codes of image loading (their messages belong to the reader library).
enum ImageIoError : int {
    kImageIoOk = 0,
    kImageIoNoMemory = -10001,        // memory exhausted or a callback threw
    kImageIoBadArgument = -10002,     // page-wise read without user value, or no data
    kImageIoCannotOpen = -10005,      // the file cannot be opened for reading
    kImageIoUnknownFormat = -10006,   // not a recognised format, or no node for it
    kImageIoDecodeFailed = -10012,    // the node could not decode it, or no bitmap came out
    kImageIoTiffOpenFailed = -10013,  // the TIFF stream cannot be opened, or its only page fails
    kImageIoMatrixAlloc = -10018,     // the result matrix cannot be allocated
};

// ----- entry points bound on first use ---------------------------------------
using ReadImageFileWithCallbacksFn = int (*)(const char* path, intptr_t user, ImageStartCallback start,
                                            ImagePageCallback image, ImageEndCallback end, int* pageCount,
                                            ImagePageFilter filter, int extra);
using ReadImageMemoryWithCallbacksFn = int (*)(const uint8_t* data, size_t size, intptr_t user,
                                              ImageStartCallback start, ImagePageCallback image,
                                              ImageEndCallback end, int* pageCount, ImagePageFilter filter,
                                              int extra);
using SaveMatToImageFileFn = bool (*)(const cv::Mat& mat, bool binarise, const char* path);
using ReadImageFileToPackedDibFn = uint8_t* (*)(const char* path, size_t* size, int* error);

// The image IO module: binds its four operations to the built-in readers
// once, on first use, from whichever thread comes first.
class QCXImgIOModuleLoader {
public:
    static QCXImgIOModuleLoader& Instance();
    void EnsureLoaded();
    bool IsLoaded() const { return m_loaded.load(std::memory_order_acquire); }

    ReadImageFileWithCallbacksFn m_readImageFileWithCallbacks = nullptr;
    ReadImageMemoryWithCallbacksFn m_readImageMemoryWithCallbacks = nullptr;
    SaveMatToImageFileFn m_saveMatToImageFile = nullptr;
    ReadImageFileToPackedDibFn m_readImageFileToPackedDib = nullptr;

private:
    QCXImgIOModuleLoader() = default;
    std::once_flag m_once;
    std::atomic<bool> m_loaded{false};
};

// ----- loading ---------------------------------------------------------------

// A new matrix (object count 0, owned by the caller) in every case: the image
// on success, empty on failure.  One channel grey for 1 to 8-bit bitmaps
// (palette colours through the grey weights; 1-bit also sets the binary flag),
// three channels BGR for 16 to 32 bits.  `error` gets 0 or an ImageIoError.
QVMatrix* LoadImageFileToMatrix(const char* path, int* error);

// The same into a plain cv::Mat; resolutions in dots per inch.  Returns the
// error code; `out` is left as it was on failure.  Rows are decoded straight
// into the matrix where the file's layout allows (the pixels are those of
// the bitmap road: ReadImageFileToPackedDib, then the PackedDib conversion).
int LoadImageFileToMat(const char* path, cv::Mat& out, int* dpiX = nullptr, int* dpiY = nullptr,
                       bool* binary = nullptr);

// PackedDib of the file (delete[] by the caller) or null with the code.
uint8_t* ReadImageFileToPackedDib(const char* path, size_t* size, int* error);

int ReadImageFileWithCallbacks(const char* path, intptr_t user, ImageStartCallback start, ImagePageCallback image,
                               ImageEndCallback end, int* pageCount, ImagePageFilter filter, int extra);
int ReadImageMemoryWithCallbacks(const uint8_t* data, size_t size, intptr_t user, ImageStartCallback start,
                                 ImagePageCallback image, ImageEndCallback end, int* pageCount,
                                 ImagePageFilter filter, int extra);

// Converts a PackedDib into the matrix: 0, -10012 when the bitmap is refused
// (the matrix then stays as it was) or -10018 when no matrix can be allocated.
int PackedDibToMatrix(const uint8_t* packedDib, size_t size, QVMatrix* destination);

// ----- saving ----------------------------------------------------------------

// Saves an 8-bit 1, 3 or 4-channel matrix as BMP or PNG, chosen by the
// extension.  The format and the conversion are checked before any file is
// touched; the file is created new (an existing file is never overwritten,
// no link followed) and removed again when the save fails.
bool SaveMatToImageFile(const cv::Mat& mat, bool binarise, const char* path);
int SaveDibToFileHandle(int format, const DibImage* dib, FILE* file);

}  // namespace quenvale
