#include "storage.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace storage {

// Large buffers start on a 2 MiB boundary and ask for transparent huge pages:
// a fresh result volume then costs a few page faults instead of one per 4 KiB,
// which otherwise dominates an element-wise operation on a large volume. Small
// ones, such as the many short vectors of the column fits, come from plain
// malloc, which is much cheaper than an aligned allocation.
void* allocateBytes(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;
    if (bytes < kLargeBuffer) {
        void* buffer = std::malloc(bytes == 0 ? 1 : bytes);
        if (buffer == nullptr) {
            throw std::bad_alloc();
        }
        return buffer;
    }
    void* buffer = nullptr;
    if (posix_memalign(&buffer, kHugePage, bytes) != 0) {
        throw std::bad_alloc();
    }
    // Only a hint: without huge pages the buffer works all the same.
    (void)madvise(buffer, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
    return buffer;
}

}  // namespace storage
