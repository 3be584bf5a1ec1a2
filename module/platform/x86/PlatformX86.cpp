// Platform seam on the real machine: port I/O and SIDT.
#include "module/platform/Platform.h"

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

UINTN ReadIdtBase(VOID) {
#pragma pack(push, 1)
  struct {
    UINT16 Limit;
    UINT32 Base;
  } Idtr;
#pragma pack(pop)
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  return Idtr.Base;
}
