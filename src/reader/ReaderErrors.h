// Messages of the reader's codes and the copying of a message into a
// caller's buffer.
#pragma once

#include <string>

namespace quenvale {
namespace qcx {

// Constant message text of a code; "Unknown error." for a code without one.
const char* ReaderErrorMessage(int code);

// Writes text into buffer, always zero-terminated, cut to length - 1 bytes
// when it does not fit. A null buffer or a length below 1 writes nothing.
void CopyMessage(const std::string& text, char* buffer, int length);

}  // namespace qcx
}  // namespace quenvale
