// The native backend of the CPU seam: module code linked into this process.
#include "sim/Cpu.h"

#include "Internal.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sim {

NativeFaultCatch *gNativeFaultCatch = nullptr;

namespace {
template <class T> T FunctionAt(uint32_t address) {
  return reinterpret_cast<T>(static_cast<uintptr_t>(address));
}

// The function holding a host code address, by its name without parameters;
// for a function the program does not export (a local one of an optimised
// build), the program's file name and the offset in it; "" when the address
// lies in no loaded file.
std::string FunctionHolding(uint32_t eip) {
  Dl_info info{};
  if (dladdr(FunctionAt<void *>(eip), &info) == 0) {
    return "";
  }
  if (info.dli_sname == nullptr) {
    const std::string file = info.dli_fname != nullptr ? info.dli_fname : "";
    char offset[16];
    (void)std::snprintf(offset, sizeof offset, "+0x%X",
                        eip - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.dli_fbase)));
    return file.substr(file.find_last_of('/') + 1) + offset;
  }
  int status = 0;
  char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name.substr(0, name.find('('));
}

// Runs a call into module code; a fault of it ends the call as CpuFaultError.
template <class R, class F> R Guarded(F call) {
  NativeFaultCatch guard;
  guard.outer = gNativeFaultCatch;
  if (sigsetjmp(guard.jump, 1) != 0) {
    gNativeFaultCatch = guard.outer;
    guard.fault.function = FunctionHolding(guard.fault.eip);
    throw CpuFaultError(guard.fault);
  }
  gNativeFaultCatch = &guard;
  try {
    R result = call();
    gNativeFaultCatch = guard.outer;
    return result;
  } catch (...) {
    gNativeFaultCatch = guard.outer;
    throw;
  }
}
} // namespace

void CatchNativeFault(const siginfo_t *info, void *context, bool inFlash) {
  NativeFaultCatch *guard = gNativeFaultCatch;
  if (guard == nullptr) {
    return;
  }
  const auto *uc = static_cast<const ucontext_t *>(context);
  const bool write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
  guard->fault.kind = write ? (inFlash ? "flash write" : "unmapped write") : "unmapped read";
  guard->fault.eip = static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_EIP]);
  guard->fault.address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr));
  siglongjmp(guard->jump, 1);
}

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

EFI_STATUS NativeCpu::callEntryPoint(uint32_t entry, uint32_t fileHandle, uint32_t services) {
  return Guarded<EFI_STATUS>([&] {
    return FunctionAt<EFI_PEIM_ENTRY_POINT2>(entry)(
        reinterpret_cast<EFI_PEI_FILE_HANDLE>(static_cast<uintptr_t>(fileHandle)),
        reinterpret_cast<const EFI_PEI_SERVICES **>(static_cast<uintptr_t>(services)));
  });
}

EFI_STATUS NativeCpu::callNotify(uint32_t callback, uint32_t services, uint32_t descriptor,
                                 uint32_t ppi) {
  return Guarded<EFI_STATUS>([&] {
    return FunctionAt<EFI_PEIM_NOTIFY_ENTRY_POINT>(callback)(
        reinterpret_cast<EFI_PEI_SERVICES **>(static_cast<uintptr_t>(services)),
        reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(static_cast<uintptr_t>(descriptor)),
        reinterpret_cast<VOID *>(static_cast<uintptr_t>(ppi)));
  });
}

BOOLEAN NativeCpu::callHook(uint32_t hook, uint32_t services) {
  using Hook = BOOLEAN(EFIAPI *)(CONST EFI_PEI_SERVICES **);
  return Guarded<BOOLEAN>([&] {
    return FunctionAt<Hook>(hook)(
        reinterpret_cast<CONST EFI_PEI_SERVICES **>(static_cast<uintptr_t>(services)));
  });
}

void NativeCpu::refuse(const std::string &message) { Fatal(message); }

void NativeCpu::guard(const std::function<void()> &call) {
  (void)Guarded<int>([&] {
    call();
    return 0;
  });
}

// An unknown name gives nullopt, which keeps it distinct from a symbol whose value is 0.
std::optional<uint32_t> NativeCpu::symbol(const std::string &name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) {
    return std::nullopt;
  }
  return it->second;
}

} // namespace sim
