#pragma once
// Large transient buffers (decoded images, data URLs of tens of megabytes). Backing them with
// transparent huge pages where the kernel offers them cuts the page faults of first touch by a
// factor of 512; on virtual machines those faults otherwise cost more than the work itself.
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brushloom {

// Reserves `size` bytes in `text` and asks for huge pages behind them before they are touched.
inline void reserve_large(std::string& text, std::size_t size) {
  text.reserve(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace brushloom
