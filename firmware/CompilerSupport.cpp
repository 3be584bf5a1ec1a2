// The two library functions the compiler may call on its own, for copies and
// fills of large structures. The module calls neither by name: its copies of
// FVs and records go through the PEI services.
//
// Byte loops, kept byte loops: no_builtin stops the optimiser from turning
// them back into calls to themselves.
#include "pi/PiTypes.h"

extern "C" __attribute__((no_builtin)) VOID *memcpy(VOID *Destination, const VOID *Source,
                                                    UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

extern "C" __attribute__((no_builtin)) VOID *memset(VOID *Destination, int Value, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = (UINT8)Value;
  }
  return Destination;
}
