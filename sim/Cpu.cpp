// The native backend of the CPU seam: module code linked into this process.
#include "sim/Cpu.h"

#include "Internal.h"

#include <utility>

namespace sim {
namespace {
// Widens the 32-bit address to pointer size before the cast, so code called this way has to lie in
// the low 4 GiB of the process.
template <class T> T FunctionAt(uint32_t address) {
  return reinterpret_cast<T>(static_cast<uintptr_t>(address));
}
} // namespace

// The base class is initialised before fault_, so fault.kind is read before the fault is moved
// from.
CpuFaultError::CpuFaultError(CpuFault fault)
    : std::runtime_error("module code faulted: " + fault.kind), fault_(std::move(fault)) {}

NativeCpu::NativeCpu(std::map<std::string, uint32_t> symbols) : symbols_(std::move(symbols)) {}

// The inverse of FunctionAt: the address is cut to 32 bits, which keeps it whole only for a
// function below 4 GiB.
uint32_t NativeCpu::expose(const HostFunction &function) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function.function));
}

// A plain call on the host stack; the module's status comes back unchanged.
EFI_STATUS NativeCpu::callEntryPoint(uint32_t entry, uint32_t fileHandle, uint32_t services) {
  return FunctionAt<EFI_PEIM_ENTRY_POINT2>(entry)(
      reinterpret_cast<EFI_PEI_FILE_HANDLE>(static_cast<uintptr_t>(fileHandle)),
      reinterpret_cast<const EFI_PEI_SERVICES **>(static_cast<uintptr_t>(services)));
}

EFI_STATUS NativeCpu::callNotify(uint32_t callback, uint32_t services, uint32_t descriptor,
                                 uint32_t ppi) {
  return FunctionAt<EFI_PEIM_NOTIFY_ENTRY_POINT>(callback)(
      reinterpret_cast<EFI_PEI_SERVICES **>(static_cast<uintptr_t>(services)),
      reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(static_cast<uintptr_t>(descriptor)),
      reinterpret_cast<VOID *>(static_cast<uintptr_t>(ppi)));
}

// The hook type carries EFIAPI so that the call uses the calling convention the module was built
// with.
BOOLEAN NativeCpu::callHook(uint32_t hook, uint32_t services) {
  using Hook = BOOLEAN(EFIAPI *)(CONST EFI_PEI_SERVICES **);
  return FunctionAt<Hook>(hook)(
      reinterpret_cast<CONST EFI_PEI_SERVICES **>(static_cast<uintptr_t>(services)));
}

void NativeCpu::refuse(const std::string &message) { Fatal(message); }

// An unknown name gives nullopt, which keeps it distinct from a symbol whose value is 0.
std::optional<uint32_t> NativeCpu::symbol(const std::string &name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) {
    return std::nullopt;
  }
  return it->second;
}

} // namespace sim
