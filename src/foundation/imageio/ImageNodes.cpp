// The node of each format (declared with the streams in ImageIO.h).
#include "foundation/imageio/ImageNodes.h"

#include <memory>

std::unique_ptr<QVImageNode> CreateImageNode(int format) {
    switch (format) {
    case ImageFormatBmp: return std::make_unique<QV_BMPNode>();
    case ImageFormatJpeg: return std::make_unique<QV_JPEGNode>();
    case ImageFormatPng: return std::make_unique<QV_PNGNode>();
    case ImageFormatTiff: return std::make_unique<QV_TiffNode>();
    case ImageFormatGif: return std::make_unique<QV_GIFNode>();
    default: return nullptr;
    }
}
