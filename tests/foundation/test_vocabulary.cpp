/*
 * Checks string tables and the lookups over them, partly while compiling and partly at run time.
 * The tests walk the list of all tables, look each one up again by its name or by the key whose
 * values it lists, and expect to get back that very element. Fixed positions of single entries are
 * pinned as well, so inserting or reordering entries shows up here. The tests share only constant
 * tables and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/ReaderVocabulary.h"

namespace quenvale {
namespace {

// The lookups are usable at compile time.
static_assert(FindName(MirrorModeNames, "MM_BOTH") == 2);
// A missing entry gives -1, since 0 is a valid position.
static_assert(FindName(TemplateVersions, "4.0") == -1);
static_assert(FindValueTableForKey("MorphShape")->entries == MorphShapeNames);

TEST(ReaderVocabulary, FortyFourTablesWithUniqueNamesAndEntries) {
  ASSERT_EQ(std::size(kVocabularyTables), 44u);
  std::set<std::string_view> names;
  size_t entries = 0;
  // The reference matters: the address checks below compare with the list's own element, and a
  // copy would have another address.
  for (const VocabularyTable& table : kVocabularyTables) {
    EXPECT_TRUE(names.insert(table.name).second) << table.name;
    std::set<std::string_view> seen(table.begin(), table.end());
    EXPECT_EQ(seen.size(), table.count) << "duplicate entry in " << table.name;
    EXPECT_EQ(FindVocabularyTable(table.name), &table);
    entries += table.count;
  }
  EXPECT_EQ(entries, 388u);  // the sum of the tables' stated sizes
  EXPECT_EQ(FindVocabularyTable("NoSuchTable"), nullptr);
}

// Every enumeration table belongs to a key that one of the key tables
// spells the same way.
TEST(ReaderVocabulary, EveryEnumerationKeyIsAKnownKey) {
  int enumerations = 0;
  for (const VocabularyTable& table : kVocabularyTables) {
    // An empty key marks a table that lists no key's values.
    if (table.valuesOfKey.empty()) continue;
    ++enumerations;
    const bool known = FindName(ImageParameterKeys, table.valuesOfKey) >= 0 ||
                       FindName(FormatSpecificationKeys, table.valuesOfKey) >= 0 ||
                       FindName(ModeArgumentKeys, table.valuesOfKey) >= 0;
    EXPECT_TRUE(known) << table.valuesOfKey;
    EXPECT_EQ(FindValueTableForKey(table.valuesOfKey), &table);
  }
  EXPECT_EQ(enumerations, 29);
  EXPECT_EQ(FindValueTableForKey("Name"), nullptr);
}

TEST(ReaderVocabulary, LookupByNameAndPosition) {
  EXPECT_EQ(FindName(BarcodeFormatNames, "BF_ALL"), 0);
  EXPECT_EQ(FindName(BarcodeFormatNames, "BF_NULL"), 31);
  EXPECT_EQ(FindName(BarcodeFormatNames, "bf_null"), -1);
  EXPECT_EQ(FindNameIgnoreCase(BarcodeFormatNames, "bf_null"), 31);
  // Ignoring case still compares whole names: a name one letter short finds nothing.
  EXPECT_EQ(FindNameIgnoreCase(BarcodeFormatNames, "BF_NUL"), -1);
  EXPECT_EQ(FindName(ModeArgumentKeys, "FindAccurateBoundary"), 46);
  EXPECT_EQ(FindName(ImageParameterKeys, "DeblurModes"), 57);
  EXPECT_EQ(FindName(IntermediateResultTypeNames, "IRT_PREDETECTED_QUADRILATERAL"), 14);
  const VocabularyTable* deblur = FindValueTableForKey("DeblurModes");
  ASSERT_NE(deblur, nullptr);
  EXPECT_EQ(deblur->Find("DM_SKIP"), 8);
  EXPECT_TRUE(deblur->Contains("DM_MORPHING"));
  EXPECT_FALSE(deblur->Contains(""));
}

TEST(ReaderVocabulary, SecondRootKeyTableEqualsTheFirst) {
  // Equal lengths come first because the loop indexes both tables by the first one's size.
  ASSERT_EQ(std::size(TemplateRootKeys), std::size(TemplateRootKeys2));
  for (size_t i = 0; i < std::size(TemplateRootKeys); ++i) EXPECT_EQ(TemplateRootKeys[i], TemplateRootKeys2[i]);
  EXPECT_EQ(LowerCaseVersionKey[0], "version");
  EXPECT_EQ(LegacyTemplateVersions[4], "3.0");
}

}  // namespace
}  // namespace quenvale
