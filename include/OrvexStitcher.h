/*
 * OrvexStitcher: stitches a sweep of camera frames into one mosaic and places
 * every barcode seen in the frames on it, each once.
 *
 * C interface over an opaque instance handle; every instance function returns
 * 0 or a negative error code (QOX_GetErrorString gives its message). The C++
 * facade quenvale::qox::COrvexStitcher offers the same operations as members.
 *
 * Records handed to the caller are packed (no gaps between fields, pointers may
 * stand at offsets that are not multiples of 8), little-endian, 64-bit only.
 * The library allocates them; the caller returns them through
 * QOX_FreeOrvexResults, QOX_FreeQVBitmap and QOX_FreeSettingsString.
 *
 * Threads: one instance must be driven from one thread at a time. The
 * instance functions are not synchronised against each other (two threads
 * appending to, or reading the results of, one instance at once corrupt its
 * state), so a caller that uses an instance from several threads serialises
 * the calls itself. Separate instances may be driven from separate threads at
 * the same time, and the functions that need no instance may be called from
 * any thread. Callbacks run on the engine's own threads.
 */
#ifndef ORVEX_STITCHER_H
#define ORVEX_STITCHER_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QOX_API __attribute__((visibility("default")))
#else
#define QOX_API
#endif

#ifdef __cplusplus
#define QOX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QOX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

QOX_STATIC_ASSERT(sizeof(void*) == 8, "the public records assume 64-bit pointers");

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel format of the frames given by buffer, in the barcode reader's
 * numbering; passed to the reader unchanged. The stitcher itself tells only
 * 8-bit grey from everything else (treated as 24-bit colour). */
typedef enum QOX_ImagePixelFormat {
    QOX_IPF_GRAYSCALED = 2, /* 8-bit grey, one byte per pixel */
    QOX_IPF_RGB_888 = 6,    /* 24-bit colour, bytes blue, green, red */
    /* keeps the enumeration 4 bytes wide whatever the compiler */
    QOX_IPF_FORCE_INT32 = 0x7FFFFFFF
} QOX_ImagePixelFormat;
QOX_STATIC_ASSERT(sizeof(QOX_ImagePixelFormat) == 4, "QOX_ImagePixelFormat is 4 bytes");

#pragma pack(push, 1)

/* Runtime settings; each field carries the name of its JSON key. */
typedef struct QOX_RuntimeSettings {
    int32_t BarcodeFormatIds;               /* bit mask of group-1 formats */
    int32_t BarcodeFormatIds_2;             /* bit mask of group-2 formats */
    int32_t FunctionalMode;                 /* 0 or 1 */
    float PreviewImgScaleRatio;             /* 0 < x <= 1: stitching scale while running */
    float ResultImgScaleRatio;              /* 0 <= x <= 1; 0: same as the preview ratio */
    int32_t StitchingAccuracyLevel;         /* 0 to 9 */
    int32_t IfExistDuplicateCode;           /* flag */
    int32_t MaxThreadNumber;                /* 1: synchronous mode; else 6 to 30 */
    int32_t FrameBufferSize;                /* ring slots, 20 to 10000 */
    int32_t MaxMemorySize;                  /* MB */
    int32_t InputSourceMode;                /* flag */
    int32_t ScanPathMode;                   /* flag */
    int32_t PreviousFrameOverlapRegion[8];  /* x0, y0, x1, y1, x2, y2, x3, y3 (frame pixels) */
    int32_t NextFrameOverlapRegion[8];      /* same order */
    int32_t VistaImgValid;                  /* flag */
    int32_t IfAllowImgSegmentation;         /* flag */
    int32_t PreviewImgCoverage;             /* above 0 */
} QOX_RuntimeSettings;

/* One image (a block of a result, or a composed result image). Rows run top
 * to bottom, each padded with zero bytes to a multiple of 4. An empty block
 * (its tile sits on disk) has every field 0. */
typedef struct QVBitmap {
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;  /* 8 grey, 24 colour (frame channel order), 0 empty */
    int32_t reserved1;
    int64_t reserved2;
    int32_t dataSize;      /* height x padded row length */
    unsigned char* pixels; /* dataSize bytes, owned */
} QVBitmap;

/* Where a block lies on the block grid and which tile file holds it. */
typedef struct ResultBlockInfo {
    int32_t column;
    int32_t row;
    char* savedFilePath; /* owned; "" for a tile never written to disk */
} ResultBlockInfo;

/* One barcode of a result; corners in result-image pixels. */
typedef struct ResultBarcode {
    int32_t format;
    const char* formatString;   /* the reader's name, borrowed */
    int32_t format_2;
    const char* formatString_2; /* borrowed */
    const char* text;           /* owned copy, NUL-terminated */
    unsigned char* bytes;       /* owned: bytesLength bytes and one 0 byte */
    int32_t bytesLength;
    int32_t confidence;
    int32_t x1, y1, x2, y2, x3, y3, x4, y4;
    char reserved[64];
} ResultBarcode;

/* One stitched segment. */
typedef struct OrvexResult {
    int32_t barcodeCount;
    ResultBarcode** barcodes;
    int32_t blockCount;
    QVBitmap** blocks;
    ResultBlockInfo** blockInfos; /* parallel to blocks */
    int32_t contentLeft;          /* painted area on the block grid (grid pixels) */
    int32_t contentRight;
    int32_t contentTop;
    int32_t contentBottom;
    int32_t frameCount;
    int32_t firstFrameIndex;
    int32_t lastFrameIndex;
    char reserved[64];
} OrvexResult;

typedef struct OrvexResultArray {
    int32_t resultsCount;
    OrvexResult** results;
} OrvexResultArray;

typedef struct RunningState {
    float averageSpeed;        /* mean matching speed of the last second */
    int32_t stitchingRate;     /* stitched frames per second, 0 to 12 */
    int32_t decodedFrameCount; /* frames handed out for decoding */
} RunningState;

#pragma pack(pop)

QOX_STATIC_ASSERT(sizeof(QOX_RuntimeSettings) == 124, "QOX_RuntimeSettings is 124 bytes");
QOX_STATIC_ASSERT(offsetof(QOX_RuntimeSettings, PreviewImgScaleRatio) == 12, "settings offset");
QOX_STATIC_ASSERT(offsetof(QOX_RuntimeSettings, MaxMemorySize) == 36, "settings offset");
QOX_STATIC_ASSERT(offsetof(QOX_RuntimeSettings, PreviousFrameOverlapRegion) == 48, "settings offset");
QOX_STATIC_ASSERT(offsetof(QOX_RuntimeSettings, NextFrameOverlapRegion) == 80, "settings offset");
QOX_STATIC_ASSERT(offsetof(QOX_RuntimeSettings, VistaImgValid) == 112, "settings offset");
QOX_STATIC_ASSERT(offsetof(QOX_RuntimeSettings, PreviewImgCoverage) == 120, "settings offset");

QOX_STATIC_ASSERT(sizeof(QVBitmap) == 36, "QVBitmap is 36 bytes");
QOX_STATIC_ASSERT(offsetof(QVBitmap, reserved2) == 16, "bitmap offset");
QOX_STATIC_ASSERT(offsetof(QVBitmap, dataSize) == 24, "bitmap offset");
QOX_STATIC_ASSERT(offsetof(QVBitmap, pixels) == 28, "bitmap offset");

QOX_STATIC_ASSERT(sizeof(ResultBlockInfo) == 16, "ResultBlockInfo is 16 bytes");
QOX_STATIC_ASSERT(offsetof(ResultBlockInfo, savedFilePath) == 8, "block info offset");

QOX_STATIC_ASSERT(sizeof(ResultBarcode) == 144, "ResultBarcode is 144 bytes");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, formatString) == 4, "barcode offset");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, format_2) == 12, "barcode offset");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, formatString_2) == 16, "barcode offset");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, text) == 24, "barcode offset");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, bytes) == 32, "barcode offset");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, bytesLength) == 40, "barcode offset");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, confidence) == 44, "barcode offset");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, x1) == 48, "barcode offset");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, y4) == 76, "barcode offset");
QOX_STATIC_ASSERT(offsetof(ResultBarcode, reserved) == 80, "barcode offset");

QOX_STATIC_ASSERT(sizeof(OrvexResult) == 124, "OrvexResult is 124 bytes");
QOX_STATIC_ASSERT(offsetof(OrvexResult, barcodes) == 4, "result offset");
QOX_STATIC_ASSERT(offsetof(OrvexResult, blockCount) == 12, "result offset");
QOX_STATIC_ASSERT(offsetof(OrvexResult, blocks) == 16, "result offset");
QOX_STATIC_ASSERT(offsetof(OrvexResult, blockInfos) == 24, "result offset");
QOX_STATIC_ASSERT(offsetof(OrvexResult, contentLeft) == 32, "result offset");
QOX_STATIC_ASSERT(offsetof(OrvexResult, contentBottom) == 44, "result offset");
QOX_STATIC_ASSERT(offsetof(OrvexResult, frameCount) == 48, "result offset");
QOX_STATIC_ASSERT(offsetof(OrvexResult, lastFrameIndex) == 56, "result offset");
QOX_STATIC_ASSERT(offsetof(OrvexResult, reserved) == 60, "result offset");

QOX_STATIC_ASSERT(sizeof(OrvexResultArray) == 12, "OrvexResultArray is 12 bytes");
QOX_STATIC_ASSERT(offsetof(OrvexResultArray, results) == 4, "result array offset");

QOX_STATIC_ASSERT(sizeof(RunningState) == 12, "RunningState is 12 bytes");
QOX_STATIC_ASSERT(offsetof(RunningState, stitchingRate) == 4, "running state offset");
QOX_STATIC_ASSERT(offsetof(RunningState, decodedFrameCount) == 8, "running state offset");

/* Called on the engine's result-callback thread with the address of a result
 * array that then belongs to the callee (release it with QOX_FreeOrvexResults). */
typedef void (*QOX_ResultCallback)(OrvexResultArray** results, void* userData);
/* Called on the engine's error-callback thread, one code at a time. */
typedef void (*QOX_ErrorCodeCallback)(int errorCode, void* userData);

/* Creation and destruction. QOX_CreateInstance returns null when memory is
 * exhausted. QOX_DestroyInstance stops a running pipeline first (cut short:
 * frames not yet stitched are dropped); called from inside a callback of the
 * same instance it refuses, reports -10206 to the error callback and returns
 * at once. */
QOX_API void* QOX_CreateInstance(void);
QOX_API void QOX_DestroyInstance(void* handle);

/* Instance functions: a null handle gives -10203 ("NULL input pointer in
 * orvex."); the void ones ignore it. */
/* pixelFormat is a QOX_ImagePixelFormat value, taken as an int so that any
 * value a caller passes is defined: 2 or 6, anything else gives -10214, as do
 * sizes the barcode reader never decodes (a side above 32768 pixels, or more
 * than 2^26 pixels). */
QOX_API int QOX_StartOrvexStitchingByBuffer(void* handle, int width, int height, int stride, int pixelFormat);
QOX_API int QOX_StartOrvexStitchingByFile(void* handle);
QOX_API int QOX_AppendNewFrameByBuffer(void* handle, const unsigned char* buffer, int isVistaImg);
QOX_API int QOX_AppendNewFrameByFile(void* handle, const char* filePath, int isVistaImg);
/* Stop closes the intake (appends return -10207 from then on), stitches every
 * frame accepted before it, runs the final pass and joins the threads; a
 * second stop from another thread waits for the first. Frames accepted but
 * never decoded (skipped by the frame step or the scheduler, or overwritten
 * in a full ring) are those counted by the appends that returned 0 less
 * RunningState.decodedFrameCount. Stop and Wait called from inside a callback
 * of the same instance report -10206 to the error callback and return at once;
 * the run goes on. */
QOX_API void QOX_StopOrvexStitching(void* handle);
QOX_API void QOX_WaitForFinishStitching(void* handle);
QOX_API int QOX_GetFinalResults(void* handle, OrvexResultArray** results);
QOX_API int QOX_GetRunningState(void* handle, RunningState* state);
QOX_API int QOX_InitRuntimeSettingsWithString(void* handle, const char* content, char* errorMsgBuffer,
                                              int errorMsgBufferLen);
QOX_API int QOX_GetRuntimeSettings(void* handle, QOX_RuntimeSettings* settings);
QOX_API int QOX_UpdateRuntimeSettings(void* handle, QOX_RuntimeSettings* settings, char* errorMsgBuffer,
                                      int errorMsgBufferLen);
QOX_API int QOX_OutputSettingsToStringPtr(void* handle, char** content);
QOX_API int QOX_SetBlockImgSavePath(void* handle, const char* path);
/* A callback is set once: a second registration returns -10202 (result) or
 * -10201 (error) and keeps the first. Register before the start: while a run
 * is active both return -10206, as the settings calls do. */
QOX_API int QOX_SetResultCallback(void* handle, QOX_ResultCallback callback, void* userData);
QOX_API int QOX_SetErrorCodeCallback(void* handle, QOX_ErrorCodeCallback callback, void* userData);

/* Functions that need no instance. */
QOX_API int QOX_GetCompleteResultImage(OrvexResult* result, QVBitmap** image);
QOX_API void QOX_FreeQVBitmap(QVBitmap** bitmap);
QOX_API void QOX_FreeOrvexResults(OrvexResultArray** results);
QOX_API void QOX_FreeSettingsString(char** content);
QOX_API const char* QOX_GetErrorString(int errorCode);
QOX_API const char* QOX_GetVersion(void);

#ifdef __cplusplus
} /* extern "C" */

namespace quenvale {
namespace qox {

/* C++ facade: one instance per object; each member does what the C function of
 * the same name does with the object's own instance. Not copyable (two
 * objects would free one engine twice); moving hands the instance over and
 * leaves the source without one. Members of an object without an instance
 * (its creation failed, or it was moved from) return -10203. */
class QOX_API COrvexStitcher {
public:
    COrvexStitcher();
    ~COrvexStitcher();
    COrvexStitcher(const COrvexStitcher&) = delete;
    COrvexStitcher& operator=(const COrvexStitcher&) = delete;
    COrvexStitcher(COrvexStitcher&& other) noexcept;
    COrvexStitcher& operator=(COrvexStitcher&& other) noexcept;

    int StartOrvexStitchingByBuffer(int width, int height, int stride, int pixelFormat);
    int StartOrvexStitchingByFile();
    int AppendNewFrameByBuffer(const unsigned char* buffer, int isVistaImg);
    int AppendNewFrameByFile(const char* filePath, int isVistaImg);
    void StopOrvexStitching();
    void WaitForFinishStitching();
    int GetFinalResults(OrvexResultArray** results);
    int GetRunningState(RunningState* state);
    int InitRuntimeSettingsWithString(const char* content, char* const errorMsgBuffer, int errorMsgBufferLen);
    int GetRuntimeSettings(QOX_RuntimeSettings* settings);
    int UpdateRuntimeSettings(QOX_RuntimeSettings* settings, char* const errorMsgBuffer, int errorMsgBufferLen);
    int OutputSettingsToStringPtr(char** content);
    int SetBlockImgSavePath(const char* path);
    int SetResultCallback(QOX_ResultCallback callback, void* userData);
    int SetErrorCodeCallback(QOX_ErrorCodeCallback callback, void* userData);
    void FreeSettingsString(char** content);

    static int GetCompleteResultImage(OrvexResult* result, QVBitmap** image);
    static void FreeQVBitmap(QVBitmap** bitmap);
    static void FreeOrvexResults(OrvexResultArray** results);
    static const char* GetErrorString(int errorCode);
    static const char* GetVersion();

private:
    void* m_instance; /* the same handle QOX_CreateInstance returns; null without one */
};

} // namespace qox
} // namespace quenvale
#endif /* __cplusplus */

#endif /* ORVEX_STITCHER_H */
