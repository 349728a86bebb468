#pragma once
// Character sets announced by an Extended Channel Interpretation number:
// one object per character set, reachable by ECI number and by each of its
// names (compared byte by byte, case-sensitive). Filled at load.

#include <cstdint>
#include <map>
#include <string>

#include "foundation/QVObjectBase.h"

namespace qvcode {
namespace common {

class ECI {
 public:
  explicit ECI(int32_t value) : m_value(value) {}
  int32_t m_value;
};

class CharacterSetECI : public quenvale::QVObjectBase, public ECI {
 public:
  CharacterSetECI(int32_t value, const char* name) : ECI(value), m_name(name) {}

  // Sets ECIByNumber[value] and ECIByName[name] to a new object, replacing
  // what was there.
  static void RegisterCharacterSet(int32_t value, const char* name);
  // The same for every name of a list ended by a null entry; the first is the object's name.
  static void RegisterCharacterSet(int32_t value, const char* const* names);
  static bool BuildRegistry();
  // Drops the references held by number.
  static void Cleanup();

  // Null for an unregistered number or name (and for a null name).
  static const CharacterSetECI* GetCharacterSetECIByValue(int32_t value);
  static const CharacterSetECI* GetCharacterSetECIByName(const char* name);

  const char* m_name;  // primary name, a constant
};

using ECINumberMap = std::map<int32_t, quenvale::ObjectRef>;
using ECINameMap = std::map<std::string, quenvale::ObjectRef>;
extern ECINumberMap ECIByNumber;
extern ECINameMap ECIByName;
extern bool ECITablesBuilt;
// The registrations of BuildRegistry into the given maps.
void RegisterCharacterSets(ECINumberMap& byNumber, ECINameMap& byName);

}  // namespace common
}  // namespace qvcode
