// Host backend of the platform seam. The simulator installs the machine the
// module talks to for the duration of a boot; a seam call without one aborts.
#pragma once
#include "pi/PiTypes.h"

class HostPlatform {
public:
  virtual UINT8 IoRead8(UINT16 Port) = 0;
  virtual VOID IoWrite8(UINT16 Port, UINT8 Value) = 0;
  virtual UINTN ReadIdtBase() = 0;

protected:
  ~HostPlatform() = default;
};

// Installs Platform (or none, with NULL) and returns the one it replaces.
HostPlatform *SetHostPlatform(HostPlatform *Platform);
