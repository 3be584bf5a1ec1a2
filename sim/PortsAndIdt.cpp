// The machine seen through the module's platform seam: I/O ports (CMOS
// banks, port 0x61, the port log with its port 0x80 codes) and the IDT base.
#include "Internal.h"

namespace sim {

UINT8 Boot::State::IoRead8(UINT16 Port) {
  mem.makeResident(); // module code reads memory by address after a seam call
  uint8_t value = 0xFF;
  switch (Port) {
  case 0x71:
    value = ms.cmos[0][cmosIndex[0]];
    break;
  case 0x73:
    value = ms.cmos[1][cmosIndex[1]];
    break;
  case 0x61:
    value = Machine::kPort61Value;
    break;
  default:
    break;
  }
  ports.push_back({Port, value, false});
  return value;
}

VOID Boot::State::IoWrite8(UINT16 Port, UINT8 Value) {
  mem.makeResident();
  ports.push_back({Port, Value, true});
  switch (Port) {
  case 0x70:
    cmosIndex[0] = Value;
    break;
  case 0x71:
    ms.cmos[0][cmosIndex[0]] = Value;
    break;
  case 0x72:
    cmosIndex[1] = Value;
    break;
  case 0x73:
    ms.cmos[1][cmosIndex[1]] = Value;
    break;
  default:
    break;
  }
}

UINTN Boot::State::ReadIdtBase() {
  mem.makeResident();
  return idt;
}

uint8_t Boot::ioRead8(uint16_t port) { return s_->IoRead8(port); }
void Boot::ioWrite8(uint16_t port, uint8_t value) { s_->IoWrite8(port, value); }
uint32_t Boot::idtBase() const { return s_->idt; }

const std::vector<PortAccess> &Boot::portLog() const { return s_->ports; }
std::vector<uint8_t> Boot::port80Log() const {
  std::vector<uint8_t> out;
  for (const PortAccess &a : s_->ports) {
    if (a.port == 0x80 && a.write) {
      out.push_back(a.value);
    }
  }
  return out;
}

} // namespace sim
