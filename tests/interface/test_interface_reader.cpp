// The stitcher finds the reader library in its own folder and passes the
// reader's codes to it.
#include <gtest/gtest.h>

#include "OrvexStitcher.h"
#include "reader/QcxReaderAbi.h"

namespace {

TEST(ReaderBesideTheLibrary, ReaderCodesGetTheReadersMessages) {
    for (int code : {-1, -10001, -10005, -10199}) {
        EXPECT_STREQ(QOX_GetErrorString(code), QCX_GetErrorString(code)) << code;
    }
    // The engine's own codes never go to the reader.
    EXPECT_STREQ(QOX_GetErrorString(-10200), "Unknown error.");
    EXPECT_STREQ(QOX_GetErrorString(0), "Successful.");
}

}  // namespace
