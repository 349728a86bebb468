// The five format nodes.  Each returns null (or 0 from Save) for every
// failure and never lets a codec error escape.
#pragma once

#include "foundation/imageio/ImageIO.h"

class QV_BMPNode final : public QVImageNode {
public:
    QV_BMPNode() : QVImageNode(ImageFormatBmp) {}
    DibImage* Load() override;
    DirectLoad LoadDirect(DirectImage* out) override;
    int Save(const DibImage* dib) override;
    // Tile files are written whole: a file short of its pixel rows is damaged
    // and must not come back as success with black rows.
    void SetRequireAllRows(bool on) { m_requireAllRows = on; }

private:
    bool m_requireAllRows = false;
};

class QV_PNGNode final : public QVImageNode {
public:
    QV_PNGNode() : QVImageNode(ImageFormatPng) {}
    DibImage* Load() override;
    DirectLoad LoadDirect(DirectImage* out) override;
    int Save(const DibImage* dib) override;
};

class QV_GIFNode final : public QVImageNode {
public:
    QV_GIFNode() : QVImageNode(ImageFormatGif) {}
    DibImage* Load() override;
    DirectLoad LoadDirect(DirectImage* out) override;
    int Save(const DibImage*) override { return 0; }
};

class QV_JPEGNode final : public QVImageNode {
public:
    QV_JPEGNode() : QVImageNode(ImageFormatJpeg) {}
    DibImage* Load() override;
    DirectLoad LoadDirect(DirectImage* out) override;
    int Save(const DibImage*) override { return 0; }
};

class QV_TiffNode final : public QVImageNode {
public:
    QV_TiffNode() : QVImageNode(ImageFormatTiff) {}
    ~QV_TiffNode() override;
    DibImage* Load() override { return Stream() ? LoadPage(0) : nullptr; }
    int Save(const DibImage*) override { return 0; }
    int GetPageCount() override;
    DibImage* LoadPage(int page) override;
    DirectLoad LoadDirect(DirectImage* out) override;
    int ReadPagesWithCallbacks(intptr_t user, ImageStartCallback start, ImagePageCallback image,
                               ImageEndCallback end, int* pageCount, ImagePageFilter filter, int extra);

private:
    void* m_tiff = nullptr;  // open TIFF* of the page loop, null when none
};
