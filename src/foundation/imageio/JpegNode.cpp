// JPEG reading through libjpeg (jpeg62 interface of libjpeg-turbo).
//
// libjpeg's error exit prints the library's message with its own output
// routine and longjmps back into JpegDecode, a C-style function whose whole
// state lives in the caller's plain JpegState; the caller then destroys the
// decompressor and frees the partial bitmap.
//
// Every scan of a multi-scan (progressive) file passes over the whole image,
// and nothing in the format bounds the number of scans: a small file of
// thousands of empty scans costs minutes.  A progress monitor stops the
// decode once the scans have cost more than a few passes over the largest
// image, and libjpeg's own memory is capped.
#include <cstdio>
#include <csetjmp>
#include <cstdlib>

#include <jpeglib.h>

#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/PackedDib.h"

namespace {

// The scans of one image may cost at most this many samples in all: 16
// passes over an image of the readers' pixel cap...
constexpr int64_t kMaxJpegScanSamples = kMaxImagePixels * 16;
// ... but a file of any size may have this many scans (libjpeg's standard
// progressive scripts use 6 for grey and 10 for colour), and no file more
// than kMaxJpegScans.
constexpr int kMinJpegScans = 12;
constexpr int kMaxJpegScans = 256;
// libjpeg's working memory (a progressive image keeps every coefficient).
constexpr long kMaxJpegWorkingBytes = long(kMaxImageBytes) * 2;

struct JpegErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

struct JpegProgress {
    jpeg_progress_mgr pub;
    int scanLimit;
};

struct JpegState {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    JpegProgress progress;
    QVImageIO* io;
    DirectImage* direct;  // set: decode into its matrix, else into dib
    DibImage* dib;
    JSAMPLE* line;
    bool created;
};

void JpegErrorExit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings (a scan cut short, a bogus progression) are not failures and say
// nothing; libjpeg would print the first one.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) cinfo->err->num_warnings++;
}

void JpegProgressMonitor(j_common_ptr cinfo) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    const auto* p = reinterpret_cast<const JpegProgress*>(cinfo->progress);
    if (d->input_scan_number > p->scanLimit) longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

int ScanLimit(const jpeg_decompress_struct* cinfo) {
    const int64_t samples =
        int64_t(cinfo->image_width) * int64_t(cinfo->image_height) * int64_t(cinfo->num_components > 0 ? cinfo->num_components : 1);
    const int64_t byWork = samples > 0 ? kMaxJpegScanSamples / samples : kMaxJpegScans;
    return int(byWork < kMinJpegScans ? kMinJpegScans : (byWork > kMaxJpegScans ? kMaxJpegScans : byWork));
}

int JpegNextByte(j_decompress_ptr cinfo) {
    jpeg_source_mgr* src = cinfo->src;
    if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo)) return -1;
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

// Comment markers are read and dropped.
boolean JpegSkipComment(j_decompress_ptr cinfo) {
    const int hi = JpegNextByte(cinfo), lo = JpegNextByte(cinfo);
    if (hi < 0 || lo < 0) return FALSE;
    long length = ((long(hi) << 8) | lo) - 2;
    while (length-- > 0)
        if (JpegNextByte(cinfo) < 0) return FALSE;
    return TRUE;
}

inline uint8_t CmykChannel(int c, int k) {
    const int v = k - ((255 - c) * k) / 255;  // floor: both operands non-negative
    return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One decoded scanline into a bitmap row (blue, green, red, 0 per pixel for
// colour) or a matrix row (blue, green, red).
void StoreScanline(const uint8_t* s, int comps, int width, int outStep, uint8_t* d) {
    if (comps == 1) {
        for (int x = 0; x < width; ++x) d[x] = s[x];
    } else if (comps == 3) {
        for (int x = 0; x < width; ++x, s += 3, d += outStep) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    } else {
        for (int x = 0; x < width; ++x, s += 4, d += outStep) {
            d[2] = CmykChannel(s[0], s[3]);
            d[1] = CmykChannel(s[1], s[3]);
            d[0] = CmykChannel(s[2], s[3]);
        }
    }
}

void SetJpegResolution(JpegState* st) {
    const jpeg_decompress_struct* cinfo = &st->cinfo;
    if (!cinfo->saw_JFIF_marker || (cinfo->density_unit != 1 && cinfo->density_unit != 2)) return;
    const int x = cinfo->density_unit == 1 ? int(cinfo->X_density / 0.0254 + 0.5) : cinfo->X_density * 100;
    const int y = cinfo->density_unit == 1 ? int(cinfo->Y_density / 0.0254 + 0.5) : cinfo->Y_density * 100;
    if (st->direct) {
        st->direct->xPixelsPerMetre = x;
        st->direct->yPixelsPerMetre = y;
    } else {
        DibSetResolutionX(st->dib, x);
        DibSetResolutionY(st->dib, y);
    }
}

bool JpegDecode(JpegState* st) {
    jpeg_decompress_struct* cinfo = &st->cinfo;
    cinfo->err = jpeg_std_error(&st->err.pub);
    st->err.pub.error_exit = JpegErrorExit;
    st->err.pub.emit_message = JpegEmitMessage;
    if (setjmp(st->err.jump)) return false;
    jpeg_create_decompress(cinfo);
    st->created = true;
    cinfo->mem->max_memory_to_use = kMaxJpegWorkingBytes;
    jpeg_set_marker_processor(cinfo, JPEG_COM, JpegSkipComment);
    if (st->io->Kind() == QVImageIO::kMemory)
        jpeg_mem_src(cinfo, static_cast<const unsigned char*>(st->io->GetHandle()),
                     static_cast<unsigned long>(st->io->GetSize()));
    else if (st->io->Kind() == QVImageIO::kFile)
        jpeg_stdio_src(cinfo, static_cast<FILE*>(st->io->GetHandle()));
    else
        return false;

    jpeg_read_header(cinfo, TRUE);
    cinfo->scale_num = cinfo->scale_denom = 1;
    // A colour frame decoded straight into a matrix comes out in its byte order.
    if (st->direct && cinfo->num_components == 3 && cinfo->out_color_space == JCS_RGB)
        cinfo->out_color_space = JCS_EXT_BGR;
    jpeg_calc_output_dimensions(cinfo);
    const int width = int(cinfo->output_width), height = int(cinfo->output_height);
    const int comps = cinfo->output_components;
    const bool cmyk = comps == 4 && (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK);
    if (!(comps == 1 || comps == 3 || cmyk)) return false;
    if (int64_t(width) * height > kMaxImagePixels) return false;
    st->progress.pub.progress_monitor = JpegProgressMonitor;
    st->progress.scanLimit = ScanLimit(cinfo);
    cinfo->progress = &st->progress.pub;

    // Matrix rows take grey and blue-green-red scanlines as they come; other
    // scanlines go through a line of their own.
    const bool straight = st->direct && comps != 4;
    if (st->direct) {
        if (!AllocateImageMat(st->direct->mat, height, width, comps == 1 ? CV_8UC1 : CV_8UC3)) return false;
    } else {
        st->dib = DibAllocate(width, height, comps == 1 ? 8 : 32, DibTypeBitmap);
        if (!st->dib) return false;
    }
    if (!straight) {
        st->line = static_cast<JSAMPLE*>(std::malloc(size_t(width) * size_t(comps)));
        if (!st->line) return false;
    }

    jpeg_start_decompress(cinfo);
    for (int y = 0; y < height; ++y) {
        JSAMPROW row = straight ? st->direct->mat.ptr<uint8_t>(y) : st->line;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return false;
        if (straight) continue;
        if (st->direct)
            StoreScanline(st->line, comps, width, 3, st->direct->mat.ptr<uint8_t>(y));
        else
            StoreScanline(st->line, comps, width, 4, DibGetRow(st->dib, height - 1 - y));
    }
    SetJpegResolution(st);
    jpeg_finish_decompress(cinfo);
    return true;
}

// Runs one decode; its state is plain memory so that the jump skips no
// destructor.  False after any failure, with the codec released.
bool RunJpegDecode(QVImageIO* io, DirectImage* direct, DibImage** dib) {
    if (!io || io->Seek(0, 0) < 0) return false;
    JpegState* st = static_cast<JpegState*>(std::calloc(1, sizeof(JpegState)));
    if (!st) return false;
    st->io = io;
    st->direct = direct;
    const bool ok = JpegDecode(st);
    if (st->created) jpeg_destroy_decompress(&st->cinfo);
    std::free(st->line);
    if (ok && dib) *dib = st->dib;
    else DibFree(st->dib);
    std::free(st);
    return ok;
}

}  // namespace

DibImage* QV_JPEGNode::Load() {
    DibImage* dib = nullptr;
    return RunJpegDecode(UsableStream(), nullptr, &dib) ? dib : nullptr;
}

DirectLoad QV_JPEGNode::LoadDirect(DirectImage* out) {
    if (!out) return DirectLoad::Failed;
    if (RunJpegDecode(UsableStream(), out, nullptr)) return DirectLoad::Decoded;
    out->mat.release();
    return DirectLoad::Failed;
}
