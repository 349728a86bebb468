/*
 * Supplies the byte streams that format nodes read and write through, recognises formats by
 * content or file name, and opens the files. AttachImageIO chooses the stream class from the size
 * it is given and hands the stream to the node. Both streams answer -1 when their handle is
 * missing, and the detection and size helpers put the file position back after moving it.
 */
#include "foundation/imageio/ImageIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

// --- file stream -------------------------------------------------------------

int64_t QVImage_FileIO::Read(void* buffer, size_t elementSize, size_t count) {
    if (!File() || !buffer) return -1;
    // Counts whole elements, not bytes. A count below the request means end of file or a read
    // error; the two are not told apart here.
    return int64_t(std::fread(buffer, elementSize, count, File()));
}

int64_t QVImage_FileIO::Write(const void* buffer, size_t elementSize, size_t count) {
    if (!File() || !buffer) return -1;
    return int64_t(std::fwrite(buffer, elementSize, count, File()));
}

int64_t QVImage_FileIO::Seek(int64_t offset, int origin) {
    if (!File()) return -1;
    const int whence = origin == 1 ? SEEK_CUR : (origin == 2 ? SEEK_END : SEEK_SET);
    // Gives 0 on success, while the memory stream gives the new position. Code that serves both
    // kinds should therefore test for a negative result.
    return fseeko(File(), off_t(offset), whence);
}

int64_t QVImage_FileIO::Tell() { return File() ? int64_t(ftello(File())) : -1; }

void QVImage_FileIO::Skip(int64_t offset) {
    if (File()) fseeko(File(), off_t(offset), SEEK_CUR);
}

// Measures by moving to the end and back, so a caller in the middle of reading keeps its place.
int64_t QVImage_FileIO::GetSize() {
    if (!File()) return -1;
    const off_t here = ftello(File());
    if (here < 0 || fseeko(File(), 0, SEEK_END) != 0) return -1;
    const off_t size = ftello(File());
    fseeko(File(), here, SEEK_SET);
    return int64_t(size);
}

// --- memory stream -----------------------------------------------------------

int64_t QVImage_MemIO::Read(void* buffer, size_t elementSize, size_t count) {
    if (!m_handle || !buffer) return -1;
    // Also keeps a zero element size away from the division below.
    if (elementSize == 0 || count == 0) return 0;
    // The position may lie past the end after a seek: nothing is left then.
    const uint64_t left = m_position < m_size ? uint64_t(m_size - m_position) : 0;
    // Dividing what is left avoids the overflow that elementSize * count could cause. With 10
    // bytes left and a request for 3 elements of 4, whole is 2, all 10 bytes are copied, the
    // position moves by 10 and 2 is returned.
    const uint64_t whole = std::min<uint64_t>(count, left / elementSize);
    // Short of the full count the remaining bytes go out as a partial element.
    const uint64_t bytes = whole < count ? left : whole * elementSize;
    const auto* src = static_cast<const uint8_t*>(m_handle) + m_position;
    if (bytes) std::memcpy(buffer, src, size_t(bytes));
    m_position += int64_t(bytes);
    return int64_t(whole);
}

int64_t QVImage_MemIO::Write(const void* buffer, size_t, size_t count) {
    if (!m_handle || !buffer) return -1;
    return int64_t(count);
}

int64_t QVImage_MemIO::Seek(int64_t offset, int origin) {
    if (!m_handle) return -1;
    int64_t base = 0;
    if (origin == 1) base = m_position;
    else if (origin == 2) base = m_size;
    int64_t next = 0;
    // An overflowing or negative target is refused and the position stays put. In a 100-byte
    // buffer, offset -20 from the end gives 80, while -101 gives -1.
    if (__builtin_add_overflow(base, offset, &next) || next < 0) return -1;
    m_position = next;
    return next;
}

int64_t QVImage_MemIO::Tell() { return m_handle ? m_position : -1; }

// Relative like Seek with origin 1, and a negative offset moves back. An impossible move is
// ignored without notice.
void QVImage_MemIO::Skip(int64_t offset) {
    int64_t next = 0;
    if (!m_handle || __builtin_add_overflow(m_position, offset, &next) || next < 0) return;
    m_position = next;
}

// --- nodes and recognition -----------------------------------------------------

bool AttachImageIO(QVImageNode* node, void* handle, size_t size) {
    if (!node || !handle) return false;
    if (size == 0)
        node->AttachStream(std::make_unique<QVImage_FileIO>(static_cast<FILE*>(handle)));
    else
        node->AttachStream(std::make_unique<QVImage_MemIO>(handle, size));
    return true;
}

// The caller must supply at least eight readable bytes, the longest signature compared. TIFF is
// recognised by its two byte-order letters alone, so a match does not prove that the data will
// decode.
int DetectImageFormat(const uint8_t* b) {
    if (!b) return ImageFormatUnknown;
    if ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M')) return ImageFormatTiff;
    if (b[0] == 'B' && b[1] == 'M') return ImageFormatBmp;
    if (b[0] == 0xFF && b[1] == 0xD8) return ImageFormatJpeg;
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(b, kPng, 8) == 0) return ImageFormatPng;
    if (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0) return ImageFormatGif;
    return ImageFormatUnknown;
}

int DetectImageFileFormat(FILE* file) {
    if (!file) return ImageFormatUnknown;
    const off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return ImageFormatUnknown;
    const off_t size = ftello(file);
    int format = ImageFormatUnknown;
    uint8_t head[12];
    if (size > 11 && fseeko(file, 0, SEEK_SET) == 0 && std::fread(head, 1, 12, file) == 12)
        format = DetectImageFormat(head);
    // Runs after a short or failed read as well, so the decoder finds the file where the caller
    // left it.
    fseeko(file, here, SEEK_SET);
    return format;
}

std::vector<int> GetSupportedImageFormats() {
    return {ImageFormatBmp, ImageFormatJpeg, ImageFormatPng, ImageFormatTiff, ImageFormatGif};
}

int GetImageFormatFromExtension(const char* fileName) {
    if (!fileName) return ImageFormatUnknown;
    const char* dot = std::strrchr(fileName, '.');
    // Without a dot the whole name serves as the extension, so a file called "png" counts as PNG.
    std::string ext = dot ? dot + 1 : fileName;
    // An empty extension, as in "scan.", must leave here: strstr finds an empty string in every
    // list, and the first one, BMP, would win.
    if (ext.empty()) return ImageFormatUnknown;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // Substring search, as the extension lists have always been matched:
    // "jpe", "tif" and also fragments such as "ti" select a format.
    static const char* const kLists[] = {"bmp", "jpgjpegjifjpe", "png", "tiftiff", "gif"};
    // The format value is the index into kLists, so the lists must keep the enum's order. The
    // first match wins: "if" occurs in the JPEG, TIFF and GIF lists and selects JPEG.
    for (int format : GetSupportedImageFormats())
        if (std::strstr(kLists[format], ext.c_str())) return format;
    return ImageFormatUnknown;
}

FILE* OpenNewFileForWriting(const char* path) {
    if (!path) return nullptr;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    // A failed fdopen does not take over the descriptor, so it is closed here; after success
    // fclose on the returned file closes it.
    if (!f) ::close(fd);
    return f;
}

FILE* OpenImageFileForReading(const char* path) {
    if (!path) return nullptr;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The check uses the open descriptor, not the path, so the file examined is the very one that
    // will be read. A symbolic link to a regular file passes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Reads of a regular file never block; the flag goes for plain semantics.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
}
