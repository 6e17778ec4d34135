#include "storage.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#if !defined(PENDRA_SYSTEM_ALLOCATOR)
#include <tbb/scalable_allocator.h>
#endif

namespace storage {

// Buffers come from oneTBB's scalable allocator. The estimate releases and
// takes volumes of a few MB all the time, from every thread; the C library
// returns such memory to the system whenever the top of its heap is free and
// maps it again at the next allocation, so that the pages of every new volume
// fault in anew, and at many threads each return interrupts them all. The
// scalable allocator keeps released blocks for the next ones, until
// releaseCachedMemory. A build for AddressSanitizer (PENDRA_SYSTEM_ALLOCATOR)
// takes the C library's allocator, whose buffers the sanitizer checks.
//
// Large buffers start on a 2 MiB boundary and ask for transparent huge pages:
// a fresh result volume then costs a few page faults instead of one per 4 KiB,
// which otherwise dominates an element-wise operation on a large volume.
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;

#if defined(PENDRA_SYSTEM_ALLOCATOR)
void* allocateAligned(std::size_t bytes, std::size_t alignment) {
    if (alignment == 0) {
        return std::malloc(bytes);
    }
    void* buffer = nullptr;
    return posix_memalign(&buffer, alignment, bytes) == 0 ? buffer : nullptr;
}
void release(void* buffer) {
    std::free(buffer);
}
#else
void* allocateAligned(std::size_t bytes, std::size_t alignment) {
    return alignment == 0 ? scalable_malloc(bytes) : scalable_aligned_malloc(bytes, alignment);
}
void release(void* buffer) {
    scalable_free(buffer);
}
#endif

}  // namespace

void* allocateBytes(std::size_t bytes) {
    const bool large = bytes >= kLargeBuffer;
    void* buffer = allocateAligned(bytes == 0 ? 1 : bytes, large ? kHugePage : 0);
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    if (large) {
        // Only a hint: without huge pages the buffer works all the same.
        (void)madvise(buffer, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
    }
    return buffer;
}

void releaseBytes(void* buffer) noexcept {
    release(buffer);
}

void releaseCachedMemory() noexcept {
#if !defined(PENDRA_SYSTEM_ALLOCATOR)
    (void)scalable_allocation_command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr);
#endif
}

}  // namespace storage
