/*
 * Maps reader codes to fixed English messages through a linear search of one constant table, and
 * copies a message into a caller's fixed-size buffer. The two functions share no state and can be
 * called in either order.
 */
#include "reader/ReaderErrors.h"

#include <cstring>

namespace quenvale {
namespace qcx {
namespace {

struct CodeMessage {
  int code;
  const char* message;
};

// The reader's own codes, and the codes of the image readers and of the
// stitcher in the reader's range whose messages the stitcher asks the reader
// for (-10001, -10002, -10005, -10006, -10012, -10013, -10018, -10056).
constexpr CodeMessage kMessages[] = {
    {0, "Successful."},
    {-10000, "Unknown error in the barcode reader."},
    {-10001, "Not enough memory to complete the operation."},
    {-10002, "A null pointer or an invalid argument was passed."},
    {-10005, "The image file cannot be opened."},
    {-10006, "The image file type is not supported."},
    {-10007, "The pixel format of the image is not supported."},
    {-10012, "Failed to read the image."},
    {-10013, "Failed to read the TIFF image."},
    {-10018, "The image buffer could not be allocated."},
    {-10030, "Failed to parse the JSON settings text."},
    {-10031, "A value of the JSON settings text has the wrong type."},
    {-10032, "The JSON settings text holds an invalid key."},
    {-10033, "A value of the JSON settings text is invalid or out of range."},
    {-10034, "The mandatory key \"Name\" is missing from the JSON settings text."},
    {-10035, "A value of the key \"Name\" is given twice."},
    {-10036, "The template name is invalid."},
    {-10037, "A name referenced in the JSON settings text is not defined."},
    {-10038, "A value of the settings record is invalid or out of range."},
    {-10056, "The barcode reader produced no intermediate result."},
};

}  // namespace

// The returned text is a string literal, so it stays valid for the whole run and must not be
// freed. Codes must stay unique in the table, because the first match wins.
const char* ReaderErrorMessage(int code) {
  for (const CodeMessage& entry : kMessages) {
    if (entry.code == code) return entry.message;
  }
  return "Unknown error.";
}

void CopyMessage(const std::string& text, char* buffer, int length) {
  if (buffer == nullptr || length < 1) return;
  // The guard above keeps this subtraction from wrapping. With length 8, "Successful." has room
  // for 7 bytes, so "Success" is copied and the terminator lands at index 7; with length 1 only
  // the terminator is written.
  const size_t room = static_cast<size_t>(length) - 1;
  const size_t n = text.size() < room ? text.size() : room;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace qcx
}  // namespace quenvale
