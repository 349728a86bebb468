// Operations behind the C interface whose stages are not part of this build
// yet. Each answers kErrNotAvailable (never a success); a stage that brings
// the operation removes its body here.
#include "qcx_orvex/OrvexInner.h"

namespace quenvale {

// The synchronous road of a frame (matching and stitching stages).
bool OrvexInner::AddNewImage(void*) { return false; }
void OrvexInner::StitchLastImage(bool& drop) { drop = true; }
void OrvexInner::deleteLastImg() {}
void OrvexInner::BuildResultImage() {}

int OrvexInner::GetRunningState(RunningState* state) { return state == nullptr ? kErrNullPointer : kErrNotAvailable; }

}  // namespace quenvale
