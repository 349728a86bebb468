// JPEG reading through libjpeg (jpeg62 interface of libjpeg-turbo).
//
// libjpeg's error exit prints the library's message with its own output
// routine and longjmps back into JpegDecode, a C-style function whose whole
// state lives in the caller's plain JpegState; the caller then destroys the
// decompressor and frees the partial bitmap.
#include <cstdio>
#include <csetjmp>
#include <cstdlib>

#include <jpeglib.h>

#include "foundation/imageio/ImageNodes.h"

namespace {

struct JpegErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

struct JpegState {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    QVImageIO* io;
    DibImage* dib;
    JSAMPLE* line;
    bool created;
};

void JpegErrorExit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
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

bool JpegDecode(JpegState* st) {
    jpeg_decompress_struct* cinfo = &st->cinfo;
    cinfo->err = jpeg_std_error(&st->err.pub);
    st->err.pub.error_exit = JpegErrorExit;
    if (setjmp(st->err.jump)) return false;
    jpeg_create_decompress(cinfo);
    st->created = true;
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
    jpeg_calc_output_dimensions(cinfo);
    const int width = int(cinfo->output_width), height = int(cinfo->output_height);
    const int comps = cinfo->output_components;
    const bool cmyk = comps == 4 && (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK);
    if (!(comps == 1 || comps == 3 || cmyk)) return false;
    if (int64_t(width) * height > kMaxImagePixels) return false;

    st->dib = DibAllocate(width, height, comps == 1 ? 8 : 32, DibTypeBitmap);
    if (!st->dib) return false;
    st->line = static_cast<JSAMPLE*>(std::malloc(size_t(width) * size_t(comps)));
    if (!st->line) return false;

    jpeg_start_decompress(cinfo);
    for (int y = 0; y < height; ++y) {
        JSAMPROW row = st->line;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return false;
        uint8_t* d = DibGetRow(st->dib, height - 1 - y);
        const uint8_t* s = st->line;
        if (comps == 1) {
            for (int x = 0; x < width; ++x) d[x] = s[x];
        } else if (comps == 3) {
            for (int x = 0; x < width; ++x, s += 3, d += 4) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        } else {
            for (int x = 0; x < width; ++x, s += 4, d += 4) {
                d[2] = CmykChannel(s[0], s[3]);
                d[1] = CmykChannel(s[1], s[3]);
                d[0] = CmykChannel(s[2], s[3]);
            }
        }
    }
    if (cinfo->saw_JFIF_marker) {
        if (cinfo->density_unit == 1) {
            DibSetResolutionX(st->dib, int(cinfo->X_density / 0.0254 + 0.5));
            DibSetResolutionY(st->dib, int(cinfo->Y_density / 0.0254 + 0.5));
        } else if (cinfo->density_unit == 2) {
            DibSetResolutionX(st->dib, cinfo->X_density * 100);
            DibSetResolutionY(st->dib, cinfo->Y_density * 100);
        }
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

DibImage* QV_JPEGNode::Load() {
    QVImageIO* io = UsableStream();
    if (!io || io->Seek(0, 0) < 0) return nullptr;
    JpegState* st = static_cast<JpegState*>(std::calloc(1, sizeof(JpegState)));
    if (!st) return nullptr;
    st->io = io;
    const bool ok = JpegDecode(st);
    if (st->created) jpeg_destroy_decompress(&st->cinfo);
    std::free(st->line);
    DibImage* dib = st->dib;
    std::free(st);
    if (!ok) {
        DibFree(dib);
        return nullptr;
    }
    return dib;
}
