// The character-set ECI registry after load.

#include <gtest/gtest.h>

#include <set>

#include "decoders/common/CharacterSetECI.h"

using namespace qvcode::common;

// Checks the two global maps that find a character set by number and by name, and how
// registrations fill them. Entries are shared reference-counted objects, and a later registration
// can take a name away from an earlier one, which explains the lookups and counts that seem
// uneven. The last test writes to the global maps and must remove its entries, because other tests
// rely on their exact contents.
TEST(EciRegistryTest, NumbersAndNames) {
  ASSERT_TRUE(ECITablesBuilt);
  std::set<int32_t> numbers;
  for (const auto& entry : ECIByNumber) {
    numbers.insert(entry.first);
    EXPECT_EQ(entry.second.As<CharacterSetECI>()->m_value, entry.first);
  }
  // The expected set has 30 numbers: 0 to 30 without 14 and 19, plus 170.
  std::set<int32_t> expected{170};
  for (int v = 0; v <= 30; ++v)
    if (v != 14 && v != 19) expected.insert(v);
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(ECIByName.size(), 39u);

  struct Case {
    const char* name;
    int32_t value;
  };
  const Case byName[] = {{"Cp437", 2},     {"ISO8859_1", 3}, {"ISO-8859-1", 3}, {"US-ASCII", 170},
                         {"Shift_JIS", 20}, {"UTF-8", 26},   {"UTF8", 26},      {"EUC_KR", 30}};
  for (const Case& c : byName) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(CharacterSetECI::GetCharacterSetECIByName(c.name), nullptr);
    EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByName(c.name)->m_value, c.value);
  }
  // Entry 0 keeps Cp437 as its own name although looking up that name gives entry 2. US-ASCII is
  // split the same way between 27 and 170.
  EXPECT_STREQ(CharacterSetECI::GetCharacterSetECIByValue(0)->m_name, "Cp437");
  EXPECT_STREQ(CharacterSetECI::GetCharacterSetECIByValue(27)->m_name, "US-ASCII");
  EXPECT_NE(CharacterSetECI::GetCharacterSetECIByValue(0), CharacterSetECI::GetCharacterSetECIByName("Cp437"));
  const CharacterSetECI* gb = CharacterSetECI::GetCharacterSetECIByValue(29);
  EXPECT_STREQ(gb->m_name, "GB18030");
  // Comparing pointers shows that the four names share one object.
  for (const char* n : {"GB2312", "EUC_CN", "GBK", "GB18030"}) EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByName(n), gb) << n;
  // Unregistered numbers and names, letter case included.
  for (int32_t v : {14, 19, 31, -1, 171, 999999}) EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByValue(v), nullptr) << v;
  for (const char* n : {"cp437", "utf-8", "Utf-8", "", "ISO8859-1"}) EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByName(n), nullptr) << n;
  EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByName(nullptr), nullptr);
}

// Held once by number and once per name that still maps to it.
TEST(EciRegistryTest, ReferenceCounts) {
  // Number 0 has lost its name to number 2, so only the number map holds it. Number 29 has four
  // names, hence 5.
  EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByValue(0)->GetRefCount(), 1);
  EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByValue(2)->GetRefCount(), 2);
  EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByValue(29)->GetRefCount(), 5);
  EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByValue(170)->GetRefCount(), 2);
}

// Registering into maps of one's own builds the same registry again.
TEST(EciRegistryTest, RegistrationIntoOtherMaps) {
  ECINumberMap byNumber;
  ECINameMap byName;
  RegisterCharacterSets(byNumber, byName);
  EXPECT_EQ(byNumber.size(), ECIByNumber.size());
  EXPECT_EQ(byName.size(), ECIByName.size());
  // Equal sizes plus a successful at() for each name mean that both maps have the same keys.
  for (const auto& entry : byName)
    EXPECT_EQ(entry.second.As<CharacterSetECI>()->m_value, ECIByName.at(entry.first).As<CharacterSetECI>()->m_value);
}

// A later registration replaces the entries of its number and names.
TEST(EciRegistryTest, RegistrationReplaces) {
  // The null pointer ends the list, and the first name becomes the entry's m_name.
  const char* const names[] = {"X-ORVEX-A", "X-ORVEX-B", nullptr};
  CharacterSetECI::RegisterCharacterSet(990, names);
  CharacterSetECI::RegisterCharacterSet(991, "X-ORVEX-B");
  // The casts choose the overload, as a bare nullptr would fit both. Without a name, nothing is
  // registered, not even the number.
  CharacterSetECI::RegisterCharacterSet(992, static_cast<const char*>(nullptr));
  CharacterSetECI::RegisterCharacterSet(993, static_cast<const char* const*>(nullptr));
  EXPECT_STREQ(CharacterSetECI::GetCharacterSetECIByValue(990)->m_name, "X-ORVEX-A");
  EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByName("X-ORVEX-A")->m_value, 990);
  EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByName("X-ORVEX-B")->m_value, 991);
  EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByValue(992), nullptr);
  EXPECT_EQ(CharacterSetECI::GetCharacterSetECIByValue(993), nullptr);
  // Left in place, these entries would break the exact number set and name count when the tests
  // run in another order or repeat.
  for (int32_t v : {990, 991}) ECIByNumber.erase(v);
  for (const char* n : {"X-ORVEX-A", "X-ORVEX-B"}) ECIByName.erase(n);
}
