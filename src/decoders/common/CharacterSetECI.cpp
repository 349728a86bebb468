/*
 * Fills two maps at load, one from ECI number and one from name, to shared reference-counted
 * character set objects, and answers lookups from them. Registrations pass through Register, which
 * makes one object and stores a reference to it under its number and under each of its names.
 * Lookups hand out plain pointers, so the maps' references are what keeps a result alive. At
 * unload the number map lets go of its references before either map is destroyed.
 */
#include "decoders/common/CharacterSetECI.h"

#include <initializer_list>

namespace qvcode {
namespace common {

using quenvale::ObjectRef;

// Both maps must stay above gRegistryCleanup and ECITablesBuilt. Statics of one source file are
// built in order of definition and destroyed in reverse, so the maps exist before they are filled
// and outlive the cleanup.
ECINumberMap ECIByNumber;
ECINameMap ECIByName;

namespace {

// names[0 .. count - 1]; the first is the object's name.
void Register(ECINumberMap& byNumber, ECINameMap& byName, int32_t value, const char* const* names,
              size_t count) {
  // The object keeps the pointer names[0] and not a copy, so that string has to outlive it; the
  // literals used below do.
  ObjectRef set(new CharacterSetECI(value, names[0]));
  byNumber[value] = set;
  for (size_t i = 0; i < count; ++i) byName[names[i]] = set;
}

void Register(ECINumberMap& byNumber, ECINameMap& byName, int32_t value,
              std::initializer_list<const char*> names) {
  Register(byNumber, byName, value, names.begin(), names.size());
}

// Unload runs this before the maps go: the objects held by number only are
// released first, the others with the name map.
struct RegistryCleanup {
  ~RegistryCleanup() { CharacterSetECI::Cleanup(); }
} gRegistryCleanup;

}  // namespace

void RegisterCharacterSets(ECINumberMap& byNumber, ECINameMap& byName) {
  // A later registration of a name replaces the earlier one: "Cp437" names
  // ECI 2, "ISO8859_1" ECI 3 and "US-ASCII" ECI 170; ECI 0, 1 and 27 are
  // reached by number only. 14 and 19 are not registered.
  Register(byNumber, byName, 0, {"Cp437"});
  Register(byNumber, byName, 1, {"ISO8859_1", "ISO-8859-1"});
  Register(byNumber, byName, 2, {"Cp437"});
  Register(byNumber, byName, 3, {"ISO8859_1", "ISO-8859-1"});
  Register(byNumber, byName, 4, {"ISO8859_2"});
  Register(byNumber, byName, 5, {"ISO8859_3"});
  Register(byNumber, byName, 6, {"ISO8859_4"});
  Register(byNumber, byName, 7, {"ISO8859_5"});
  Register(byNumber, byName, 8, {"ISO8859_6"});
  Register(byNumber, byName, 9, {"ISO8859_7"});
  Register(byNumber, byName, 10, {"ISO8859_8"});
  Register(byNumber, byName, 11, {"ISO8859_9"});
  Register(byNumber, byName, 12, {"ISO8859_10"});
  Register(byNumber, byName, 13, {"ISO8859_11"});
  Register(byNumber, byName, 15, {"ISO8859_13"});
  Register(byNumber, byName, 16, {"ISO8859_14"});
  Register(byNumber, byName, 17, {"ISO8859_15"});
  Register(byNumber, byName, 18, {"ISO8859_16"});
  Register(byNumber, byName, 20, {"SJIS", "Shift_JIS"});
  Register(byNumber, byName, 21, {"WINDOWS-1250", "CP1250"});
  Register(byNumber, byName, 22, {"WINDOWS-1251", "CP1251"});
  Register(byNumber, byName, 23, {"WINDOWS-1252", "CP1252"});
  Register(byNumber, byName, 24, {"WINDOWS-1256", "CP1256"});
  Register(byNumber, byName, 25, {"UTF-16BE", "UNICODEBIG"});
  Register(byNumber, byName, 26, {"UTF-8", "UTF8"});
  Register(byNumber, byName, 27, {"US-ASCII"});
  Register(byNumber, byName, 170, {"US-ASCII"});
  Register(byNumber, byName, 28, {"BIG5"});
  Register(byNumber, byName, 29, {"GB18030", "GB2312", "EUC_CN", "GBK"});
  Register(byNumber, byName, 30, {"EUC-KR", "EUC_KR"});
}

void CharacterSetECI::RegisterCharacterSet(int32_t value, const char* name) {
  if (!name) return;
  Register(ECIByNumber, ECIByName, value, {name});
}

void CharacterSetECI::RegisterCharacterSet(int32_t value, const char* const* names) {
  if (!names || !names[0]) return;
  // Counts up to the null entry. An array without one would be read past its end.
  size_t count = 0;
  while (names[count]) ++count;
  Register(ECIByNumber, ECIByName, value, names, count);
}

bool CharacterSetECI::BuildRegistry() {
  RegisterCharacterSets(ECIByNumber, ECIByName);
  return true;
}

void CharacterSetECI::Cleanup() {
  // Clears the references but leaves the keys in place. ECI 0, whose name has passed to ECI 2,
  // loses its last map reference here.
  for (auto& entry : ECIByNumber) entry.second.Clear();
}

const CharacterSetECI* CharacterSetECI::GetCharacterSetECIByValue(int32_t value) {
  const auto it = ECIByNumber.find(value);
  return it == ECIByNumber.end() ? nullptr : it->second.As<CharacterSetECI>();
}

const CharacterSetECI* CharacterSetECI::GetCharacterSetECIByName(const char* name) {
  if (!name) return nullptr;
  const auto it = ECIByName.find(name);
  return it == ECIByName.end() ? nullptr : it->second.As<CharacterSetECI>();
}

// Defined for the side effect of its initializer, which runs the registration. Static initializers
// in other source files may run earlier and would then find the maps unfilled.
bool ECITablesBuilt = CharacterSetECI::BuildRegistry();

}  // namespace common
}  // namespace qvcode
