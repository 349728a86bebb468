/*
 * Turns an image file or memory buffer into a cv::Mat, a PackedDib or page callbacks, and writes a
 * matrix to a new file. Readers work in a fixed order: open, recognise the format from the leading
 * bytes, create its node, attach the stream, decode. The stream borrows the FILE*, so a FileCloser
 * is declared before the node and outlives it. LoadImageFileToMat tries a direct decode first and
 * falls back to bitmap and PackedDib. Readers report an ImageIoError, savers 0 or false.
 */
#include "foundation/imageio/ImageFileLoader.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/PackedDib.h"

namespace quenvale {

namespace {

// Closes the file on every way out of a reader, early returns and exceptions included. A null file
// is accepted, so the holder can be built before the open is checked.
struct FileCloser {
    FILE* file;
    ~FileCloser() {
        if (file) std::fclose(file);
    }
};

using PackedPtr = std::unique_ptr<uint8_t[]>;

// Decodes the node's stream and packs the bitmap (16-bit samples reduced to
// 8 bits on the way).
PackedPtr LoadNodeToPackedDib(QVImageNode* node, size_t* size, int* error) {
    DibHolder dib(node->Load());
    if (!dib.dib) {
        *error = kImageIoDecodeFailed;
        return nullptr;
    }
    PackedPtr packed(DibToPackedDib(dib.dib, size));
    // The code is written on failure alone, so callers preset it to 0 before the call. A failed
    // decode and a failed packing share one code.
    if (!packed) *error = kImageIoDecodeFailed;
    return packed;
}

int ReadSingleImageWithCallbacks(QVImageNode* node, intptr_t user, ImageStartCallback start,
                                 ImagePageCallback image, ImageEndCallback end, int* pageCount, int extra) {
    if (user == 0) return kImageIoBadArgument;
    // The start callback runs before anything is decoded. If the decode then fails, the caller has
    // seen start but gets neither image nor end, and must take the failure from the return value.
    if (start) start(user, 1);
    if (pageCount) *pageCount = 1;
    DibHolder dib(node->Load());
    if (!dib.dib) return kImageIoDecodeFailed;
    size_t size = 0;
    PackedPtr packed(DibToPackedDib(dib.dib, &size));
    // The bitmap is freed before the callback runs, so the pixels are not held twice while user
    // code works on the packed copy.
    DibFree(dib.release());
    // The image callback sets the return value through this variable; it stays 0 when there is no
    // callback or the callback leaves it alone.
    int result = 0;
    if (image) image(user, packed.get(), size, 0, &result, extra);
    if (end) end(user);
    return result;
}

int ReadNodeWithCallbacks(QVImageNode* node, intptr_t user, ImageStartCallback start, ImagePageCallback image,
                          ImageEndCallback end, int* pageCount, ImagePageFilter filter, int extra) {
    try {
        // The cast holds because CreateImageNode gives the TIFF format to QV_TiffNode alone. The
        // page filter is passed on this branch; a single image ignores it.
        if (node->Format() == ImageFormatTiff)
            return static_cast<QV_TiffNode*>(node)->ReadPagesWithCallbacks(user, start, image, end, pageCount,
                                                                          filter, extra);
        return ReadSingleImageWithCallbacks(node, user, start, image, end, pageCount, extra);
    } catch (const std::exception&) {
        // Exceptions derived from std::exception end here, whether from a decoder or a callback,
        // and come back as this one code.
        return kImageIoNoMemory;
    }
}

}  // namespace

QCXImgIOModuleLoader& QCXImgIOModuleLoader::Instance() {
    static QCXImgIOModuleLoader loader;
    return loader;
}

void QCXImgIOModuleLoader::EnsureLoaded() {
    // This acquire load pairs with the release store below: a thread that reads true also sees the
    // four pointers. Later calls therefore skip call_once.
    if (m_loaded.load(std::memory_order_acquire)) return;
    std::call_once(m_once, [this] {
        m_readImageFileWithCallbacks = &ReadImageFileWithCallbacks;
        m_readImageMemoryWithCallbacks = &ReadImageMemoryWithCallbacks;
        m_saveMatToImageFile = &SaveMatToImageFile;
        m_readImageFileToPackedDib = &ReadImageFileToPackedDib;
        // Must stay after the four assignments, or another thread could take the fast path and
        // find a null pointer.
        m_loaded.store(true, std::memory_order_release);
    });
}

uint8_t* ReadImageFileToPackedDib(const char* path, size_t* size, int* error) {
    int localError = 0;
    size_t localSize = 0;
    // Null out-parameters are pointed at locals, so the code below can write through both without
    // further checks.
    if (!error) error = &localError;
    if (!size) size = &localSize;
    *error = kImageIoOk;
    *size = 0;
    if (!path) {
        *error = kImageIoCannotOpen;
        return nullptr;
    }
    FileCloser fc{OpenImageFileForReading(path)};
    if (!fc.file) {
        *error = kImageIoCannotOpen;
        return nullptr;
    }
    // Detection puts the file position back, so the node starts at the first byte. An unrecognised
    // file gives -1, for which CreateImageNode returns null, so one test covers both cases.
    std::unique_ptr<QVImageNode> node = CreateImageNode(DetectImageFileFormat(fc.file));
    if (!node) {
        *error = kImageIoUnknownFormat;
        return nullptr;
    }
    AttachImageIO(node.get(), fc.file, 0);
    PackedPtr packed = LoadNodeToPackedDib(node.get(), size, error);
    // Ownership of the array passes to the caller here. When packing failed this returns null, and
    // the helper has already set the code.
    return packed.release();
}

int LoadImageFileToMat(const char* path, cv::Mat& out, int* dpiX, int* dpiY, bool* binary) {
    QCXImgIOModuleLoader::Instance().EnsureLoaded();
    FileCloser fc{OpenImageFileForReading(path)};
    if (!fc.file) return kImageIoCannotOpen;
    std::unique_ptr<QVImageNode> node = CreateImageNode(DetectImageFileFormat(fc.file));
    if (!node) return kImageIoUnknownFormat;
    AttachImageIO(node.get(), fc.file, 0);

    // Frames come straight into their matrix where the layout allows: no
    // zeroed bitmap, no PackedDib, the same pixels.
    DirectImage direct;
    switch (node->LoadDirect(&direct)) {
    case DirectLoad::Decoded:
        // Assigned after success alone, which keeps the caller's matrix intact on failure. The
        // assignment shares the pixel buffer rather than copying it.
        out = direct.mat;
        if (dpiX) *dpiX = PixelsPerMetreToDpi(direct.xPixelsPerMetre);
        if (dpiY) *dpiY = PixelsPerMetreToDpi(direct.yPixelsPerMetre);
        if (binary) *binary = direct.binary;
        return kImageIoOk;
    case DirectLoad::Failed: return kImageIoDecodeFailed;
    case DirectLoad::NeedsBitmap: break;
    }
    if (node->Stream()->Seek(0, 0) < 0) return kImageIoDecodeFailed;
    int error = 0;
    size_t size = 0;
    PackedPtr packed = LoadNodeToPackedDib(node.get(), &size, &error);
    // The packed array belongs to this function and is freed on return, whatever the conversion
    // below reports.
    if (error != 0 || !packed) return error != 0 ? error : kImageIoDecodeFailed;
    // A bitmap the conversion refuses is a decode failure, not an empty success.
    switch (PackedDibToMat(packed.get(), size, out, dpiX, dpiY, binary)) {
    case PackedDibStatus::Ok: return kImageIoOk;
    case PackedDibStatus::NoMemory: return kImageIoMatrixAlloc;
    default: return kImageIoDecodeFailed;
    }
}

int ReadImageFileWithCallbacks(const char* path, intptr_t user, ImageStartCallback start, ImagePageCallback image,
                               ImageEndCallback end, int* pageCount, ImagePageFilter filter, int extra) {
    if (!path) return kImageIoCannotOpen;
    FileCloser fc{OpenImageFileForReading(path)};
    if (!fc.file) return kImageIoCannotOpen;
    std::unique_ptr<QVImageNode> node = CreateImageNode(DetectImageFileFormat(fc.file));
    if (!node) return kImageIoUnknownFormat;
    AttachImageIO(node.get(), fc.file, 0);
    return ReadNodeWithCallbacks(node.get(), user, start, image, end, pageCount, filter, extra);
}

int ReadImageMemoryWithCallbacks(const uint8_t* data, size_t size, intptr_t user, ImageStartCallback start,
                                 ImagePageCallback image, ImageEndCallback end, int* pageCount,
                                 ImagePageFilter filter, int extra) {
    // Size 0 has to stop here: AttachImageIO takes it to mean that the handle is a FILE*, and
    // would treat the data pointer as one.
    if (!data || size == 0) return kImageIoBadArgument;
    // DetectImageFormat gets no length and compares up to eight bytes, so short buffers must not
    // reach it. The limit matches the file road: 11 bytes are refused, 12 are examined.
    if (size < 12) return kImageIoUnknownFormat;
    std::unique_ptr<QVImageNode> node = CreateImageNode(DetectImageFormat(data));
    if (!node) return kImageIoUnknownFormat;
    // The cast is there for the void* handle that both stream kinds share. The data is borrowed
    // and must stay valid until this call returns.
    AttachImageIO(node.get(), const_cast<uint8_t*>(data), size);
    return ReadNodeWithCallbacks(node.get(), user, start, image, end, pageCount, filter, extra);
}

// Leaves the file open in every case; closing it is the caller's job. Returns 0 for a missing
// argument, for a format without a node, or when the node cannot save.
int SaveDibToFileHandle(int format, const DibImage* dib, FILE* file) {
    if (!dib || !file) return 0;
    std::unique_ptr<QVImageNode> node = CreateImageNode(format);
    if (!node) return 0;
    AttachImageIO(node.get(), file, 0);
    return node->Save(dib);
}

bool SaveMatToImageFile(const cv::Mat& mat, bool binarise, const char* path) {
    if (!path) return false;
    const int format = GetImageFormatFromExtension(path);
    if (format != ImageFormatBmp && format != ImageFormatPng) return false;  // no writer: touch nothing
    DibHolder dib(MatToDib(mat, binarise));
    if (!dib.dib) return false;
    FILE* file = OpenNewFileForWriting(path);
    if (!file) return false;
    const bool saved = SaveDibToFileHandle(format, dib.dib, file) != 0;
    // The close is a statement of its own so that it runs even after a failed save. Its result
    // counts too: buffered bytes may reach the disk here for the first time, and a full disk can
    // show up this late.
    const bool closed = std::fclose(file) == 0;
    if (saved && closed) return true;
    ::unlink(path);  // our own new file: a partial image must not stay behind
    return false;
}

}  // namespace quenvale
