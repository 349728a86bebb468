// The QVMatrix faces of the loaders.
#include <new>

#include "foundation/QVMatrix.h"
#include "foundation/imageio/ImageFileLoader.h"
#include "foundation/imageio/PackedDib.h"
#include "foundation/imageio/TileFile.h"

namespace quenvale {

namespace {

// Wraps a loaded mat; the matrix itself is allocated even on failure, since
// callers always receive one.
QVMatrix* WrapLoaded(int code, cv::Mat& mat, int dpiX, int dpiY, bool binary, int* error) {
    QVMatrix* matrix = new (std::nothrow) QVMatrix();
    // A failed allocation replaces whatever code the load gave, and it is the one case where the
    // caller gets null.
    if (!matrix) code = kImageIoMatrixAlloc;
    else if (code == kImageIoOk) {
        // Filled only after a successful load. On failure the caller gets a default-constructed
        // matrix, so it has to look at the error code and not just test for null.
        matrix->m_mat = mat;
        matrix->m_horizontalResolution = dpiX;
        matrix->m_verticalResolution = dpiY;
        matrix->SetBinary(binary);
    }
    if (error) *error = code;
    return matrix;
}

}  // namespace

QVMatrix* LoadImageFileToMatrix(const char* path, int* error) {
    cv::Mat mat;
    int dpiX = 0, dpiY = 0;
    bool binary = false;
    const int code = LoadImageFileToMat(path, mat, &dpiX, &dpiY, &binary);
    return WrapLoaded(code, mat, dpiX, dpiY, binary, error);
}

QVMatrix* LoadTileFileToMatrix(const char* path, int* error) {
    cv::Mat mat;
    const int code = ReadTileBmp(path, mat);
    // ReadTileBmp hands back pixels only, so the resolution is passed as 0 and the matrix is
    // marked as not binary.
    return WrapLoaded(code, mat, 0, 0, false, error);
}

int PackedDibToMatrix(const uint8_t* packedDib, size_t size, QVMatrix* destination) {
    if (!destination) return kImageIoDecodeFailed;
    cv::Mat mat;
    int dpiX = 0, dpiY = 0;
    bool binary = false;
    // Any status other than Ok returns here, before the destination is touched, so a failed
    // conversion leaves its old contents. Refused input falls into the default branch.
    switch (PackedDibToMat(packedDib, size, mat, &dpiX, &dpiY, &binary)) {
    case PackedDibStatus::Ok: break;
    case PackedDibStatus::NoMemory: return kImageIoMatrixAlloc;
    default: return kImageIoDecodeFailed;
    }
    destination->m_mat = mat;
    destination->m_horizontalResolution = dpiX;
    destination->m_verticalResolution = dpiY;
    if (binary) destination->SetBinary(true);
    return kImageIoOk;
}

}  // namespace quenvale
