#include "storage.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace storage {

// Large buffers start on a 2 MiB boundary and ask for transparent huge pages:
// a fresh result volume then costs a few page faults instead of one per 4 KiB,
// which otherwise dominates an element-wise operation on a large volume.
void* allocateBytes(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;
    const bool large = bytes >= kLargeBuffer;
    void* buffer = nullptr;
    if (posix_memalign(&buffer, large ? kHugePage : 64, bytes == 0 ? 1 : bytes) != 0) {
        throw std::bad_alloc();
    }
    if (large) {
        // Only a hint: without huge pages the buffer works all the same.
        (void)madvise(buffer, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
    }
    return buffer;
}

}  // namespace storage
