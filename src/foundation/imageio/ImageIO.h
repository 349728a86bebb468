// Byte streams over a FILE* or a memory buffer, the format nodes that turn a
// stream into a DibImage (or back), and format recognition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/imageio/DibImage.h"

enum ImageFileFormat : int {
    ImageFormatUnknown = -1,
    ImageFormatBmp = 0,
    ImageFormatJpeg = 1,
    ImageFormatPng = 2,
    ImageFormatTiff = 3,
    ImageFormatGif = 4,
};

// A stream owns nothing: a file stream never closes its FILE*, a memory
// stream never frees its data.
class QVImageIO {
public:
    enum Kind : int { kFile = 0, kMemory = 1 };

    QVImageIO(int kind, void* handle) : m_kind(kind), m_handle(handle) {}
    virtual ~QVImageIO() = default;
    QVImageIO(const QVImageIO&) = delete;
    QVImageIO& operator=(const QVImageIO&) = delete;

    virtual int64_t Read(void* buffer, size_t elementSize, size_t count) = 0;
    virtual int64_t Write(const void* buffer, size_t elementSize, size_t count) = 0;
    virtual int64_t Seek(int64_t offset, int origin) = 0;
    virtual int64_t Tell() = 0;
    virtual void Skip(int64_t offset) = 0;
    virtual int64_t GetSize() = 0;
    virtual void* GetHandle() = 0;

    int Kind() const { return m_kind; }

protected:
    int m_kind;
    void* m_handle;
};

class QVImage_FileIO final : public QVImageIO {
public:
    explicit QVImage_FileIO(FILE* file) : QVImageIO(kFile, file) {}
    int64_t Read(void* buffer, size_t elementSize, size_t count) override;
    int64_t Write(const void* buffer, size_t elementSize, size_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    int64_t Tell() override;
    void Skip(int64_t offset) override;
    int64_t GetSize() override;
    void* GetHandle() override { return m_handle; }

private:
    FILE* File() const { return static_cast<FILE*>(m_handle); }
};

// Positions are 64-bit here (the original 32-bit position cannot address
// buffers past 2 GB); seeks past the end are allowed and read nothing.
class QVImage_MemIO final : public QVImageIO {
public:
    QVImage_MemIO(const void* data, size_t size)
        : QVImageIO(kMemory, const_cast<void*>(data)), m_size(int64_t(size)) {}
    int64_t Read(void* buffer, size_t elementSize, size_t count) override;
    int64_t Write(const void* buffer, size_t elementSize, size_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    int64_t Tell() override;
    void Skip(int64_t offset) override;
    int64_t GetSize() override { return m_size; }
    void* GetHandle() override { return m_handle; }

private:
    int64_t m_size;
    int64_t m_position = 0;
};

// A frame decoded straight into an image matrix, without the bitmap and the
// PackedDib between: the same pixels the bitmap road gives (one channel grey
// through the palette, or three channels blue, green, red).
struct DirectImage {
    cv::Mat mat;
    int32_t xPixelsPerMetre = 2835;
    int32_t yPixelsPerMetre = 2835;
    bool binary = false;  // from a 1-bit image
};

enum class DirectLoad {
    Decoded,
    Failed,       // the data cannot be decoded (the bitmap road would fail too)
    NeedsBitmap,  // a layout only the bitmap road reads (16-bit samples, say)
};

// One format: decodes the attached stream into a DibImage or encodes one.
class QVImageNode {
public:
    explicit QVImageNode(int format) : m_format(format) {}
    virtual ~QVImageNode() = default;
    QVImageNode(const QVImageNode&) = delete;
    QVImageNode& operator=(const QVImageNode&) = delete;

    virtual DibImage* Load() = 0;
    virtual int Save(const DibImage* dib) = 0;
    virtual int GetPageCount() { return 1; }
    virtual DibImage* LoadPage(int page) { return page == 0 ? Load() : nullptr; }
    // The first page straight into a matrix.  NeedsBitmap leaves the stream
    // anywhere: the caller seeks back to the start before Load.
    virtual DirectLoad LoadDirect(DirectImage*) { return DirectLoad::NeedsBitmap; }

    int Format() const { return m_format; }
    QVImageIO* Stream() const { return m_stream.get(); }
    void AttachStream(std::unique_ptr<QVImageIO> stream) { m_stream = std::move(stream); }

protected:
    // Stream with a handle, or null: every node's first check.
    QVImageIO* UsableStream() const { return m_stream && m_stream->GetHandle() ? m_stream.get() : nullptr; }

private:
    int m_format;
    std::unique_ptr<QVImageIO> m_stream;
};

// The node for formats 0 to 4, or null.
std::unique_ptr<QVImageNode> CreateImageNode(int format);
// size 0: handle is a FILE*; otherwise a data pointer of that many bytes.
bool AttachImageIO(QVImageNode* node, void* handle, size_t size);

int DetectImageFormat(const uint8_t* first12);
int DetectImageFileFormat(FILE* file);
int GetImageFormatFromExtension(const char* fileName);
std::vector<int> GetSupportedImageFormats();

// Page-wise reading callbacks; the user value is opaque and must not be 0.
using ImageStartCallback = void (*)(intptr_t user, int pageCount);
using ImagePageCallback = void (*)(intptr_t user, const uint8_t* packedDib, size_t size, int page, int* result,
                                   int extra);
using ImageEndCallback = void (*)(intptr_t user);
using ImagePageFilter = int (*)(intptr_t user, int page);

// Opens an image file for binary reading, or null. Only a regular file is
// opened: the open itself does not block (a FIFO or a device named as an
// image would otherwise hang the caller), and anything else is refused as
// unreadable.
FILE* OpenImageFileForReading(const char* path);

// Creates a new file for writing: never an existing one, never through a
// symbolic link, readable by the owner only.  Null on failure.
FILE* OpenNewFileForWriting(const char* path);
