// Operations behind the C interface whose stages are not part of this build
// yet. Each answers kErrNotAvailable (never a success); a stage that brings
// the operation removes its body here.
#include "qcx_orvex/OrvexInner.h"

namespace quenvale {

int OrvexInner::StartOrvexStitchingByBuffer(int, int, int, int) { return kErrNotAvailable; }
int OrvexInner::StartOrvexStitchingByFile() { return kErrNotAvailable; }
int OrvexInner::AppendNewFrameByBuffer(const unsigned char*, int) { return kErrNotAvailable; }
int OrvexInner::AppendNewFrameByFile(const char*, int) { return kErrNotAvailable; }

int OrvexInner::GetFinalResults(OrvexResultArray** results) {
    return results == nullptr ? kErrNullPointer : kErrNotAvailable;
}
int OrvexInner::GetRunningState(RunningState* state) { return state == nullptr ? kErrNullPointer : kErrNotAvailable; }

int GetCompleteResultImage(OrvexResult* result, QVBitmap** image) {
    return result == nullptr || image == nullptr ? kErrNullPointer : kErrNotAvailable;
}

}  // namespace quenvale
