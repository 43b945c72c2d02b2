// The fatal runtime error, with the stores it completes first, and the
// arithmetic's start-up state.
#include <cstdio>
#include <cstdlib>

#include "numeric/numeric.h"
#include "numeric/simd/arch.h"

namespace xt {

extern "C" char __executable_start;  // provided by the GNU linker

namespace {
void (*fatalFlush)() = nullptr;
thread_local PendingStores pending{nullptr, nullptr};
}  // namespace

void SetFatalFlush(void (*flush)()) { fatalFlush = flush; }

PendingStores SetPendingStores(PendingStores stores) {
  const PendingStores before = pending;
  pending = stores;
  return before;
}

[[noreturn]] __attribute__((noinline)) void RunError(int code) {
  // The reported location is the caller's offset in the executable image,
  // as segment:offset halves; stable for a given build.
  const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const auto offset = static_cast<std::uint32_t>(caller - reinterpret_cast<std::uintptr_t>(&__executable_start));
  if (pending.write != nullptr) pending.write(pending.context);
  if (fatalFlush != nullptr) fatalFlush();
  std::fflush(stdout);
  std::printf("Runtime error %03d at %04X:%04X.\r\n", code, offset >> 16, offset & 0xFFFF);
  std::fflush(stdout);
  std::exit(code);
}

void SetupArithmetic() {
#if XOR_TARGET(X87)
  // Precision control 64-bit, round to nearest, every exception masked: the
  // fatal conditions are tested where they can arise. Set in a software
  // build too, where the tests compare with the x87.
  const std::uint16_t control = 0x037F;
  asm volatile("fldcw %0" : : "m"(control));
#endif
}

}  // namespace xt
