// Fuzz target: TIFF data through both decoding roads.
#include "FuzzImageDecode.h"
#include "foundation/imageio/ImageIO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzImageDecode(ImageFormatTiff, data, size);
}
