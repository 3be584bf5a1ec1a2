// The CPU seam: how calls cross between the simulated PEI foundation and the
// module's code.
//
// The simulator enters module code (the entry point, notify callbacks, the
// reuse hooks a report asks again) and hands the module addresses of host
// functions (the PEI services, the PPIs' functions) only through a Cpu. The
// native backend calls the module linked into this process and hands out host
// function addresses; the emulated backend (emu/) runs the firmware image's
// own bytes and hands out thunk addresses. Nothing else in the simulator
// knows which one runs.
#pragma once

#include "pi/PiTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace sim {

class Boot;

// A host function as module code calls it: IA32 EFIAPI (cdecl) arguments in
// 4-byte stack slots, 64-bit ones in two, the result in EAX (EDX:EAX for 64
// bits). `invoke` reads the arguments from the bytes above the return address
// and calls `function`.
struct HostFunction {
  const char *name = nullptr;
  const void *function = nullptr;
  uint64_t (*invoke)(const uint8_t *arguments) = nullptr;
};

namespace detail {
template <class T> constexpr uint32_t SlotBytes() {
  if constexpr (std::is_pointer_v<T>) {
    return 4;
  } else {
    return sizeof(T) > 4 ? 8 : 4;
  }
}

template <class T> T ReadArgument(const uint8_t *slot) {
  if constexpr (std::is_pointer_v<T>) {
    uint32_t value;
    std::memcpy(&value, slot, 4);
    return reinterpret_cast<T>(static_cast<uintptr_t>(value));
  } else if constexpr (sizeof(T) > 4) {
    uint64_t value;
    std::memcpy(&value, slot, 8);
    return static_cast<T>(value);
  } else {
    uint32_t value;
    std::memcpy(&value, slot, 4);
    return static_cast<T>(value);
  }
}

template <class R> uint64_t Result(R value) {
  if constexpr (std::is_pointer_v<R>) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <class... A> constexpr std::array<uint32_t, sizeof...(A)> SlotOffsets() {
  std::array<uint32_t, sizeof...(A)> offsets{};
  const uint32_t sizes[] = {SlotBytes<A>()..., 0};
  uint32_t at = 0;
  for (size_t i = 0; i < sizeof...(A); i++) {
    offsets[i] = at;
    at += sizes[i];
  }
  return offsets;
}

// cdecl is the default convention of the 32-bit host, so EFIAPI functions
// have plain function types here. A template argument loses the 8-byte
// alignment attribute of UINT64, so clang sees a UINT64 * read from a slot as
// less aligned than the parameter it is passed to; the pointer is the
// caller's own, as aligned as the caller made it.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Walign-mismatch"
#endif
template <class F> struct Invoker;
template <class R, class... A> struct Invoker<R (*)(A...)> {
  template <R (*F)(A...), size_t... I>
  static uint64_t CallWith(const uint8_t *arguments, std::index_sequence<I...>) {
    static constexpr std::array<uint32_t, sizeof...(A)> kOffsets = SlotOffsets<A...>();
    if constexpr (std::is_void_v<R>) {
      F(ReadArgument<A>(arguments + kOffsets[I])...);
      return 0;
    } else {
      return Result<R>(F(ReadArgument<A>(arguments + kOffsets[I])...));
    }
  }
  template <R (*F)(A...)> static uint64_t Call(const uint8_t *arguments) {
    return CallWith<F>(arguments, std::index_sequence_for<A...>{});
  }
};
#ifdef __clang__
#pragma clang diagnostic pop
#endif
} // namespace detail

// HostFunction for F, called `name` in fault reports and logs. (The 8-byte
// alignment of UINT64 does not reach the template: a stack slot is what it is.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <auto F> HostFunction hostFunction(const char *name) {
  using Type = decltype(F);
  return {name, reinterpret_cast<const void *>(F), &detail::Invoker<Type>::template Call<F>};
}
#pragma GCC diagnostic pop

// A fault of module code under emulation: the boot it happened in ends.
struct CpuFault {
  std::string kind;     // "unmapped read", "flash write", "instruction budget", ...
  uint32_t eip = 0;     // guest EIP of the faulting instruction
  std::string function; // the module function holding eip, or "" when none does
  std::optional<uint32_t> address;
};

class CpuFaultError : public std::runtime_error {
public:
  explicit CpuFaultError(CpuFault fault);
  [[nodiscard]] const CpuFault &fault() const { return fault_; }

private:
  CpuFault fault_;
};

// What the emulated backend measured over one boot, and where the image it
// runs lies.
struct CpuFigures {
  uint64_t instructions = 0;
  uint32_t lowestEsp = 0; // 0 when no module code ran
  uint32_t stackTop = 0;  // ESP at each entry, before the return address is pushed
  // Bytes of flash that data reads of module code touched where they lie,
  // each counted once per boot, its own image aside.
  uint64_t flashBytesReadDirectly = 0;
  // Where the module runs in the boot: "flash" (its file in place) or
  // "temporary RAM" (a rebased copy), and the address of its TE header.
  std::string placement;
  uint32_t teHeader = 0;
  // The firmware build's static stack figure of its deepest call, when the
  // build gives one.
  std::optional<uint32_t> staticStackDepth;
};

class Cpu {
public:
  virtual ~Cpu() = default;
  Cpu() = default;
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  // "native" or "emulated".
  [[nodiscard]] virtual const char *mode() const = 0;

  // The address module code calls to reach a host function; the same for the
  // Cpu's whole life.
  [[nodiscard]] virtual uint32_t expose(const HostFunction &function) = 0;

  // A boot starts (before any call into module code) and ends.
  virtual void attach(Boot &boot) = 0;
  virtual void detach(Boot &boot) = 0;

  // Calls into module code, each returning when the callee returns. An
  // emulated fault throws CpuFaultError.
  [[nodiscard]] virtual EFI_STATUS callEntryPoint(uint32_t entry, uint32_t fileHandle,
                                                  uint32_t services) = 0;
  [[nodiscard]] virtual EFI_STATUS callNotify(uint32_t callback, uint32_t services,
                                              uint32_t descriptor, uint32_t ppi) = 0;
  // A REUSE_POLICY_HOOK: BOOLEAN (*)(CONST EFI_PEI_SERVICES **).
  [[nodiscard]] virtual BOOLEAN callHook(uint32_t hook, uint32_t services) = 0;

  // A module symbol (function or table) at the address its running code uses;
  // nullopt when the module has none of that name.
  [[nodiscard]] virtual std::optional<uint32_t> symbol(const std::string &name) const = 0;

  // Whether the module's image and stack lie in host memory outside the
  // simulated regions (so that a host function may be handed pointers there).
  [[nodiscard]] virtual bool moduleInHostMemory() const = 0;
  // Module code asked a host function for what it cannot do (a pointer
  // outside memory, a write into flash, another boot's services pointer).
  // Native: the process aborts with the message, as the module's own crash
  // would. Emulated: a fault of the call in progress (CpuFaultError).
  [[noreturn]] virtual void refuse(const std::string &message) = 0;

  // Figures of the current boot; nullopt for the native backend.
  [[nodiscard]] virtual std::optional<CpuFigures> figures() const = 0;
};

// Runs module code linked into this process: calls go straight through the
// function pointers, and a host function's address is its own. Symbols are
// the ones given.
class NativeCpu final : public Cpu {
public:
  explicit NativeCpu(std::map<std::string, uint32_t> symbols = {});
  [[nodiscard]] const char *mode() const override { return "native"; }
  [[nodiscard]] uint32_t expose(const HostFunction &function) override;
  void attach(Boot &) override {}
  void detach(Boot &) override {}
  [[nodiscard]] EFI_STATUS callEntryPoint(uint32_t entry, uint32_t fileHandle,
                                          uint32_t services) override;
  [[nodiscard]] EFI_STATUS callNotify(uint32_t callback, uint32_t services, uint32_t descriptor,
                                      uint32_t ppi) override;
  [[nodiscard]] BOOLEAN callHook(uint32_t hook, uint32_t services) override;
  [[nodiscard]] std::optional<uint32_t> symbol(const std::string &name) const override;
  [[nodiscard]] bool moduleInHostMemory() const override { return true; }
  [[noreturn]] void refuse(const std::string &message) override;
  [[nodiscard]] std::optional<CpuFigures> figures() const override { return std::nullopt; }
  // Runs host code that calls module code directly (outside a boot's calls):
  // a fault of the module code ends it as CpuFaultError, as in a boot.
  static void guard(const std::function<void()> &call);

private:
  std::map<std::string, uint32_t> symbols_;
};

} // namespace sim
