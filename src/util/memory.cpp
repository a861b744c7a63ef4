/*
 * Passes a huge-page hint for the whole pages inside a large buffer.
 */
#include "util/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace ruvo::util {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

void AdviseLargeBuffer(void* data, size_t bytes) noexcept {
    if (data == nullptr || bytes < 2 * kHugePage) return;
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Start rounds up and end rounds down to page boundaries; with 4096-byte pages, data 0x1010
    // gives begin 0x2000.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end <= begin) return;
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace ruvo::util
