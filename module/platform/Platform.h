// The platform seam: every access the module makes to the machine itself.
//
// Two backends implement it, chosen at link time: x86/ with the real
// instructions, host/ forwarding to the PEI simulator. Module code is the same
// in both builds and never knows which one it runs on.
#pragma once
#include "pi/PiTypes.h"

UINT8 IoRead8(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
// The base address of the interrupt descriptor table, as SIDT gives it.
UINTN ReadIdtBase(VOID);
