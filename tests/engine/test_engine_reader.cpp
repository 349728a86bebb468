// Binding of the reader library and the engine's writes into a reader
// settings record.
#include <gtest/gtest.h>

#include <cstring>

#include "qcx_orvex/control/OrvexInner.h"

namespace {

TEST(ReaderBinding, BindsAllElevenFunctionsOfTheLibrary) {
    quenvale::SetReaderLibraryPathForTesting(ORVEX_FAKE_READER_PATH);
    const quenvale::ReaderApi* api = quenvale::GetReaderApi();
    ASSERT_NE(api, nullptr);
    // The same pointer on the second call shows that the binding is kept, so later callers share
    // one table of functions.
    EXPECT_EQ(api, quenvale::GetReaderApi());  // bound once
    EXPECT_STREQ(quenvale::ReaderVersion(), "7.3.0.0000");
    void* instance = quenvale::CreateReaderInstance();
    ASSERT_NE(instance, nullptr);
    // The settings text comes back through the address of `text` and is handed back through that
    // same address, so both calls need the pointer itself rather than a copy of it.
    char* text = nullptr;
    EXPECT_EQ(api->outputSettingsToStringPtr(instance, &text, "currentRuntimeSettings"), 0);
    EXPECT_EQ(api->freeSettingsString(&text), 0);
    EXPECT_EQ(api->decodeBuffer(instance, nullptr, 0, 0, 0, 2, ""), 0);
    quenvale::DestroyReaderInstance(instance);
}

struct UnboundCase {
    const char* name;
    const char* path;
};

class ReaderNotBound : public ::testing::TestWithParam<UnboundCase> {};

// Each path leaves the reader unbound, and the shorthands then answer null instead of calling
// through a table that does not exist. The last call has no expectation: it passes by returning.
TEST_P(ReaderNotBound, GivesNoFunctionsAndHarmlessShorthands) {
    quenvale::SetReaderLibraryPathForTesting(GetParam().path);
    EXPECT_EQ(quenvale::GetReaderApi(), nullptr);
    EXPECT_EQ(quenvale::CreateReaderInstance(), nullptr);
    EXPECT_EQ(quenvale::ReaderVersion(), nullptr);
    EXPECT_EQ(quenvale::ReaderErrorString(-1), nullptr);
    quenvale::DestroyReaderInstance(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, ReaderNotBound,
    ::testing::Values(UnboundCase{"missingLibrary", "/nonexistent/libTarvixx64.so"},
                      UnboundCase{"missingFunction", ORVEX_FAKE_READER_INCOMPLETE_PATH},
                      // Never searched for on the library path or in the working folder.
                      UnboundCase{"relativePath", "libTarvixx64.so"}),
    [](const ::testing::TestParamInfo<UnboundCase>& info) { return std::string(info.param.name); });

// `offset` counts bytes from the start of the record. The copy through memcpy avoids alignment and
// aliasing trouble, and the caller must keep `offset` + 4 within the record.
int32_t Int32At(const quenvale::qcx::ReaderSettingsRecord& record, std::size_t offset) {
    int32_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof(value));
    return value;
}

TEST(ReaderSettingsRecord, TheEngineWritesItsValuesAtTheirOffsetsAndNothingElse) {
    quenvale::qcx::ReaderSettingsRecord record;
    // The fill makes untouched bytes recognisable. With a record of zeros, the zeros expected at
    // bytes 72 to 95 would pass even if nobody wrote them.
    std::memset(&record, 0xAB, sizeof(record));
    quenvale::WriteEngineReaderSettings(&record);
    EXPECT_EQ(Int32At(record, 12), 20000);
    EXPECT_EQ(Int32At(record, 64), 8);
    EXPECT_EQ(Int32At(record, 68), 2);
    for (std::size_t offset = 72; offset < 96; offset += 4) EXPECT_EQ(Int32At(record, offset), 0) << offset;
    EXPECT_EQ(Int32At(record, 520), 4881);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof(record); ++i) {
        // Three ranges, 4 + 32 + 4 = 40 bytes, match the offsets read above. A new value written
        // by the engine needs its range here, or the loop reports its bytes.
        const bool written = (i >= 12 && i < 16) || (i >= 64 && i < 96) || (i >= 520 && i < 524);
        if (!written) {
            EXPECT_EQ(bytes[i], 0xAB) << "byte " << i;
        }
    }
}

TEST(ReaderSettingsRecord, FormatMasksAreReadFromBytes16And20) {
    quenvale::qcx::ReaderSettingsRecord record{};
    // The two masks differ, so reading them in the wrong order would show. The first has its top
    // bit set and is therefore negative as an int32_t.
    const int32_t mask = static_cast<int32_t>(0xFE1FFFFFu), mask2 = 0x100000;
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + 16, &mask, 4);
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + 20, &mask2, 4);
    int ids = 0, ids2 = 0;
    quenvale::ReadReaderFormatMasks(&record, &ids, &ids2);
    EXPECT_EQ(ids, mask);
    EXPECT_EQ(ids2, mask2);
}

}  // namespace
