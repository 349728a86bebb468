// The frame records of the threaded road: match-record order, filing in frame
// order, and the release of a record's InfoOfImg that the engine's Clear calls.
#include <algorithm>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"

namespace quenvale {

namespace {

// The cast is unchecked, so the hook may only be given frame records; for a twin the null
// InfoOfImg makes the call a no-op.
void ReleaseFrameRecord(QVObjectBase* record) {
    DestroyFrameInfo(*static_cast<IntermediateResultOfFrame*>(record));
}

}  // namespace

// Constant-initialised: bound before any code of the engine runs.
void (*OrvexInner::s_releaseFrameRecord)(QVObjectBase* record) = &ReleaseFrameRecord;

void IntermediateResultOfFrame::InsertMatchRecord(FrameMatchRecord record) {
    m_matchRecords.push_back(std::move(record));
    // Stable, so a repeated partner keeps its records in order of insertion: adding 5 to partners
    // 7, 5, 4 puts the new record between the old 5 and 4.
    std::stable_sort(m_matchRecords.begin(), m_matchRecords.end(),
                     ComparePartnerFrameDescending<FrameMatchRecord>);
}

bool IntermediateResultOfFrame::HasMatchRecordWith(int partnerFrameIndex) const {
    return std::any_of(m_matchRecords.begin(), m_matchRecords.end(),
                       [&](const FrameMatchRecord& r) { return r.partnerFrameIndex == partnerFrameIndex; });
}

// The null test comes first because a twin has no InfoOfImg to ask.
bool IntermediateResultOfFrame::HoldsImage() const {
    return m_infoOfImg != nullptr && m_infoOfImg->Image() != nullptr && !m_infoOfImg->Image()->Empty();
}

void InsertFrameRecordInOrder(std::vector<Ref<IntermediateResultOfFrame>>& records,
                              IntermediateResultOfFrame* record) {
    // Strictly greater, so an equal index lands behind those already filed: with 3, 5, 8, a new 5
    // goes before the 8 and a 9 at the end.
    const auto after = std::find_if(records.begin(), records.end(), [&](const Ref<IntermediateResultOfFrame>& r) {
        return r->m_frameIndex > record->m_frameIndex;
    });
    records.insert(after, Ref<IntermediateResultOfFrame>(record));
}

bool ReleaseFeaturesOfFrame(IntermediateResultOfFrame& record) {
    InfoOfImg* info = record.m_infoOfImg;
    if (info == nullptr) return false;
    record.m_isFeaturesReleased = true;
    info->m_contours.reset();
    // Read before the reset below, which would make it false; a second release therefore returns
    // false.
    const bool heldLines = info->m_lineSegments != nullptr;
    info->m_lineSegments.reset();
    info->m_image.Clear();
    info->m_contourInfos.clear();
    info->m_lineInfos.clear();
    info->m_lineCornerInfos.clear();
    info->m_priorityInfos.clear();
    record.m_AKAZEInfo.ClearPatches();
    // From here HasMatchRecordWith denies every earlier attempt of this frame.
    record.m_matchRecords.clear();
    return heldLines;
}

void DestroyFrameInfo(IntermediateResultOfFrame& record) {
    delete record.m_infoOfImg;
    // Nulling makes a repeated call harmless, since deleting null does nothing.
    record.m_infoOfImg = nullptr;
}

}  // namespace quenvale
