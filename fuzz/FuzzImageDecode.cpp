/*
 * Decodes one input along separate paths, each on a newly made node over the same bytes, so that
 * no pass starts from reading state left by another. The first pass keeps its matrix for the
 * comparison at the end; the page pass runs for TIFF alone and its outcome is not looked at. The
 * last pass decodes straight to a matrix, and the two matrices are compared only when both were
 * made.
 */
#include "FuzzImageDecode.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/PackedDib.h"

namespace {

std::unique_ptr<QVImageNode> NodeOver(int format, const uint8_t* data, size_t size) {
    std::unique_ptr<QVImageNode> node = CreateImageNode(format);
    if (node) AttachImageIO(node.get(), const_cast<uint8_t*>(data), size);
    return node;
}

}  // namespace

int FuzzImageDecode(int format, const uint8_t* data, size_t size) {
    if (!data || size == 0) return 0;

    // The bitmap road, as page-wise reading and the tiles take it.
    cv::Mat bitmapRoad;
    bool bitmapDecoded = false;
    if (std::unique_ptr<QVImageNode> node = NodeOver(format, data, size)) {
        DibHolder dib(node->Load());
        size_t packedSize = 0;
        std::unique_ptr<uint8_t[]> packed(dib.dib ? DibToPackedDib(dib.dib, &packedSize) : nullptr);
        bitmapDecoded = packed && PackedDibToMat(packed.get(), packedSize, bitmapRoad, nullptr, nullptr, nullptr) ==
                                      PackedDibStatus::Ok;
    }
    // TIFF pages one by one, as page-wise reading takes them.
    if (format == ImageFormatTiff) {
        if (std::unique_ptr<QVImageNode> node = NodeOver(format, data, size)) {
            int pages = 0;
            static_cast<QV_TiffNode*>(node.get())->ReadPagesWithCallbacks(1, nullptr, nullptr, nullptr, &pages, nullptr, 0);
        }
    }

    // The direct road, as frames read by file take it.
    std::unique_ptr<QVImageNode> node = NodeOver(format, data, size);
    if (!node) return 0;
    DirectImage direct;
    // An input that either road refuses is no finding: damaged data may fail, and only a pair of
    // decoded pictures can disagree.
    if (node->LoadDirect(&direct) != DirectLoad::Decoded || !bitmapDecoded) return 0;
    // Type and size come first because cv::norm needs two matrices of equal type and size.
    // NORM_INF is the largest difference of any one value, so a single value off by 1 already
    // counts.
    if (direct.mat.type() != bitmapRoad.type() || direct.mat.size() != bitmapRoad.size() ||
        cv::norm(direct.mat, bitmapRoad, cv::NORM_INF) != 0) {
        std::fprintf(stderr, "the direct road and the bitmap road decode different pixels\n");
        // The abort is what makes libFuzzer record the input as a crash; a plain return would pass
        // unnoticed.
        std::abort();
    }
    return 0;
}
