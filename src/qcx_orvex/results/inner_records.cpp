// Release of the public records the library hands out. Records are allocated
// singly (new), pointer arrays and byte buffers as arrays (new[]); each is
// released the same way. Barcode texts are the records' own copies; format
// names are borrowed from the reader and never freed.
#include "qcx_orvex/canvas/TileStore.h"
#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {

namespace {

// A count read from a record the caller hands back: anything outside 0..1000
// (negative counts included) is not trusted and nothing behind it is touched.
constexpr std::uint32_t kMaxTrustedResultCount = 1000;

}  // namespace

void FreeQVBitmapRecord(QVBitmap** bitmap) {
    if (bitmap == nullptr || *bitmap == nullptr) return;
    delete[] (*bitmap)->pixels;
    delete *bitmap;
    *bitmap = nullptr;
}

void FreeOrvexResult(OrvexResult** result) {
    if (result == nullptr || *result == nullptr) return;
    OrvexResult* r = *result;
    if (r->blocks != nullptr) {
        for (int i = 0; i < r->blockCount; ++i) FreeQVBitmapRecord(&r->blocks[i]);
        delete[] r->blocks;
    }
    if (r->blockInfos != nullptr) {
        for (int i = 0; i < r->blockCount; ++i) {
            if (r->blockInfos[i] == nullptr) continue;
            // The result's hold on its tile file (FillResultBlocks) ends here.
            if (r->blockInfos[i]->savedFilePath != nullptr) ReleaseTileFile(r->blockInfos[i]->savedFilePath);
            delete[] r->blockInfos[i]->savedFilePath;
            delete r->blockInfos[i];
        }
        delete[] r->blockInfos;
    }
    if (r->barcodes != nullptr) {
        for (int i = 0; i < r->barcodeCount; ++i) {
            if (r->barcodes[i] == nullptr) continue;
            delete[] r->barcodes[i]->bytes;
            delete[] r->barcodes[i]->text;
            delete r->barcodes[i];
        }
        delete[] r->barcodes;
    }
    delete r;
    *result = nullptr;
}

void FreeOrvexResultArray(OrvexResultArray** results) {
    if (results == nullptr || *results == nullptr) return;
    OrvexResultArray* array = *results;
    if (array->results != nullptr) {
        const std::uint32_t count = static_cast<std::uint32_t>(array->resultsCount);
        array->resultsCount = count <= kMaxTrustedResultCount ? static_cast<int32_t>(count) : 0;
        if (array->resultsCount > 0) {
            for (int i = 0; i < array->resultsCount; ++i) FreeOrvexResult(&array->results[i]);
            delete[] array->results;
        }
    }
    delete array;
    *results = nullptr;
}

void FreeSettingsText(char** text) {
    if (text == nullptr || *text == nullptr) return;
    delete[] *text;
    *text = nullptr;
}

}  // namespace quenvale
