#include <cstdio>

#include "reader/ReaderDecode.h"

namespace quenvale {
namespace qcx {

int LoadFrameFile(const char* path, cv::Mat* bgr) {
  // The project's image readers are not linked into the reader yet: a file
  // that opens is reported as a format the reader cannot read.
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return kQcxErrFileNotFound;
  std::fclose(f);
  bgr->release();
  return kQcxErrFileTypeNotSupported;
}

}  // namespace qcx
}  // namespace quenvale
