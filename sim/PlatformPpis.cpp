// The PPIs the simulated platform offers: the read-only variable PPI over
// the machine's variable store and the PCD PPI over its PCD tokens.
#include "Internal.h"

#include <cstring>
#include <string>

namespace sim {

namespace boot_internal {
namespace {

// Reads one character at a time, so nothing beyond the terminator is resolved. If no terminator
// appears within maxChars, ok is false and the returned text is only a prefix, so callers must
// check ok before using it.
std::u16string ReadName(Boot::State &s, const CHAR16 *name, size_t maxChars, bool *ok) {
  std::u16string out;
  for (size_t i = 0; i < maxChars; i++) {
    CHAR16 c;
    std::memcpy(&c, s.host(Addr(name) + static_cast<uint32_t>(2 * i), 2, "variable name"), 2);
    if (c == 0) {
      *ok = true;
      return out;
    }
    out.push_back(c);
  }
  *ok = false;
  return out;
}

} // namespace

EFI_STATUS EFIAPI PpiGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *,
                                 const CHAR16 *VariableName, const EFI_GUID *VariableGuid,
                                 UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  Boot::State &s = Live("GetVariable");
  ENTER(s, GetVariable);
  if (VariableName == nullptr || VariableGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool ok = false;
  // The limit includes the terminator, so the longest accepted name has 1023 characters. The GUID
  // is read even when the name turns out to be unterminated.
  VariableKey key{ReadName(s, VariableName, 1024, &ok), s.readGuid(Addr(VariableGuid), "vendor")};
  if (!ok) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = s.ms.variables.find(key);
  if (it == s.ms.variables.end()) {
    return EFI_NOT_FOUND;
  }
  const Variable &v = it->second;
  UINTN size;
  uint8_t *sizeSlot = s.hostOut(Addr(DataSize), 4, "GetVariable DataSize");
  std::memcpy(&size, sizeSlot, 4);
  UINTN needed = static_cast<UINTN>(v.data.size());
  // The size is compared before Data is checked, so a caller can pass size 0 and a null Data to
  // learn the size of a non-empty variable. Data and Attributes are not written on this path.
  if (size < needed) {
    std::memcpy(sizeSlot, &needed, 4);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && needed != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (needed != 0) {
    std::memcpy(s.hostOut(Addr(Data), needed, "GetVariable Data"), v.data.data(), needed);
  }
  // On success the caller's capacity is replaced by the actual length: a 64-byte buffer receiving
  // 5 bytes comes back with 5.
  std::memcpy(sizeSlot, &needed, 4);
  if (Attributes != nullptr) {
    std::memcpy(s.hostOut(Addr(Attributes), 4, "GetVariable Attributes"), &v.attributes, 4);
  }
  return EFI_SUCCESS;
}

// Steps through the variables in the container's order. An empty name starts at the first entry;
// otherwise the name and GUID from the previous call are looked up and the entry after them is
// returned.
EFI_STATUS EFIAPI PpiNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *,
                                      UINTN *VariableNameSize, CHAR16 *VariableName,
                                      EFI_GUID *VariableGuid) {
  Boot::State &s = Live("NextVariableName");
  ENTER(s, NextVariableName);
  if (VariableNameSize == nullptr || VariableName == nullptr || VariableGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *sizeSlot = s.hostOut(Addr(VariableNameSize), 4, "NextVariableName VariableNameSize");
  UINTN size;
  std::memcpy(&size, sizeSlot, 4);
  bool ok = false;
  // The size is in bytes, so half of it bounds the search for the terminator. Even the first call
  // needs at least 2 bytes holding an empty name; a size of 0 or 1 is an invalid parameter.
  std::u16string current = ReadName(s, VariableName, size / 2, &ok);
  if (!ok) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = s.ms.variables.begin();
  // The GUID is read only for a non-empty name, so it need not be initialised on the first call.
  if (!current.empty()) {
    it = s.ms.variables.find({current, s.readGuid(Addr(VariableGuid), "vendor")});
    if (it == s.ms.variables.end()) {
      // An unknown previous name gives the same status as the end of the list.
      return EFI_NOT_FOUND;
    }
    ++it;
  }
  if (it == s.ms.variables.end()) {
    return EFI_NOT_FOUND;
  }
  // Counts bytes including the terminator: a 4-character name needs (4 + 1) * 2 = 10. If that does
  // not fit, name and GUID stay untouched, so the call can be repeated with a larger buffer.
  UINTN needed = static_cast<UINTN>((it->first.name.size() + 1) * 2);
  if (size < needed) {
    std::memcpy(sizeSlot, &needed, 4);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::u16string name = it->first.name;
  name.push_back(0);
  std::memcpy(s.hostOut(Addr(VariableName), needed, "NextVariableName VariableName"), name.data(),
              needed);
  std::memcpy(s.hostOut(Addr(VariableGuid), 16, "NextVariableName VariableGuid"), &it->first.vendor,
              16);
  std::memcpy(sizeSlot, &needed, 4);
  return EFI_SUCCESS;
}

// An unknown token reads as 0, which callers cannot tell from a stored 0. The narrow getters keep
// the low bits, so 0x100 reads as 0 through PcdGet8, yet PcdGetBool tests the full value and
// returns TRUE.
uint32_t PcdValue(UINTN token) {
  Boot::State &s = Live("PCD_PPI");
  (void)s.enter(Service::PcdGet);
  auto it = s.ms.pcd.find(token);
  return it == s.ms.pcd.end() ? 0 : it->second;
}
VOID EFIAPI PcdSetSku(UINTN) {}
UINT8 EFIAPI PcdGet8(UINTN Token) { return static_cast<UINT8>(PcdValue(Token)); }
UINT16 EFIAPI PcdGet16(UINTN Token) { return static_cast<UINT16>(PcdValue(Token)); }
UINT32 EFIAPI PcdGet32(UINTN Token) { return PcdValue(Token); }
UINT64 EFIAPI PcdGet64(UINTN Token) { return PcdValue(Token); }
// The stored value is itself taken as the address, not as data to point at.
VOID *EFIAPI PcdGetPtr(UINTN Token) { return Ptr<VOID>(PcdValue(Token)); }
BOOLEAN EFIAPI PcdGetBool(UINTN Token) { return PcdValue(Token) != 0 ? TRUE : FALSE; }
// Reports 4 bytes for any token, without looking it up.
UINTN EFIAPI PcdGetSize(UINTN) { return 4; }

} // namespace boot_internal

} // namespace sim
