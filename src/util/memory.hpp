#pragma once

#include <cstddef>

namespace ruvo::util {

// Asks the kernel to back a large, freshly allocated buffer with huge pages
// where it can. Filling a buffer of tens of megabytes otherwise costs one page
// fault per 4 KiB, which dominates building large documents. A hint only:
// small buffers and kernels that refuse are left as they are.
void AdviseLargeBuffer(void* data, size_t bytes) noexcept;

}  // namespace ruvo::util
