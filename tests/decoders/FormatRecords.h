#pragma once
// Per-format settings records as the reader hands them to the line decoder.

#include <cstdint>
#include <cstring>
#include <vector>

#include "decoders/oned/MsiFragmentDecoder.h"
#include "reader/QcxReaderAbi.h"

struct FormatRecords {
  std::vector<quenvale::qcx::FormatSpecification> records;

  void Add(uint64_t format, bool excluded, int32_t msiMode = qvcode::MSICCDC_MOD_10) {
    quenvale::qcx::FormatSpecification f;
    std::memset(&f, 0, sizeof(f));
    f.formatId = static_cast<int32_t>(format);
    f.msiCodeCheckDigitCalculation = msiMode;
    f.formatExcluded = excluded ? 1 : 0;
    records.push_back(f);
  }
  quenvale::qcx::ReaderList<quenvale::qcx::FormatSpecification> List() {
    quenvale::qcx::FormatSpecification* p = records.data();
    return {p, p + records.size(), p + records.size()};
  }
};

// The records the reader hands the line decoder by default: MSI and Code 39
// asked for, Code 39 Extended excluded.
inline FormatRecords ReaderFormatRecords() {
  FormatRecords records;
  records.Add(qvcode::BF_MSI_CODE, false);
  records.Add(qvcode::BF_CODE_39, false);
  records.Add(qvcode::BF_CODE_39_EXTENDED, true);
  return records;
}
