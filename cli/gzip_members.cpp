// Gzip members compressed with libdeflate; see gzip_members.h.
#include "gzip_members.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "parallel.h"

namespace pendra {
namespace {

// libdeflate allocates the compressor, so it must be released by libdeflate's own function and not
// by delete.
struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

// One compressor per thread and effort, made on first use: making one
// allocates several hundred kilobytes, too much to do per member.
libdeflate_compressor& compressorFor(GzipEffort effort) {
    // Thirteen slots let the effort's value, 1 to 12, serve directly as the index; slot 0 stays
    // empty. A compressor must not be used by two threads at once, so each thread has its own set,
    // freed when the thread ends.
    thread_local Compressor compressors[13];
    Compressor& compressor = compressors[static_cast<int>(effort)];
    if (!compressor) {
        compressor.reset(libdeflate_alloc_compressor(static_cast<int>(effort)));
        if (!compressor) {
            throw std::bad_alloc();
        }
    }
    return *compressor;
}

// Rounds up, so one byte over a full member makes 2. Size 0 would round to 0 and is raised to 1
// for the empty member.
std::size_t memberCount(std::size_t size) {
    return std::max<std::size_t>(1, (size + kGzipMemberBytes - 1) / kGzipMemberBytes);
}

// Compresses one piece into a buffer of its worst-case size and returns the
// bytes used.
std::size_t compressMember(const unsigned char* data, std::size_t size, GzipEffort effort,
                           unsigned char* out, std::size_t capacity) {
    const std::size_t written =
        libdeflate_gzip_compress(&compressorFor(effort), data, size, out, capacity);
    if (written == 0) {
        // The bound is libdeflate's own worst case, so this cannot happen.
        throw std::logic_error("a gzip member did not fit its worst-case bound");
    }
    return written;
}

std::size_t memberBound(GzipEffort effort, std::size_t size) {
    return libdeflate_gzip_compress_bound(&compressorFor(effort), size);
}

}  // namespace

void appendGzipMembers(const unsigned char* data, std::size_t size, GzipEffort effort,
                       std::vector<unsigned char>& out) {
    const std::size_t members = memberCount(size);
    for (std::size_t m = 0; m < members; ++m) {
        const std::size_t begin = m * kGzipMemberBytes;
        // 2.5 MiB is cut into 1, 1 and 0.5 MiB. The member count keeps begin from passing size, so
        // the unsigned subtraction cannot wrap.
        const std::size_t length = std::min(kGzipMemberBytes, size - begin);
        const std::size_t start = out.size();
        // Room for the worst case is added first and the unused tail cut off after compressing.
        // The resize may move the buffer, so its address is taken only afterwards.
        out.resize(start + memberBound(effort, length));
        const std::size_t written =
            compressMember(data + begin, length, effort, out.data() + start, out.size() - start);
        out.resize(start + written);
    }
}

void appendGzipMembersInParallel(const unsigned char* data, std::size_t size, GzipEffort effort,
                                 std::vector<unsigned char>& out) {
    const std::size_t members = memberCount(size);
    // A single piece gains nothing from threads, so it is compressed straight into out without the
    // extra copy.
    if (members == 1) {
        appendGzipMembers(data, size, effort, out);
        return;
    }
    // One buffer per member, all made before the work starts, so threads write to separate
    // elements and need no lock.
    std::vector<std::vector<unsigned char>> pieces(members);
    parallel::forRange(static_cast<int>(members), 1, [&](int first, int end) {
        for (int m = first; m < end; ++m) {
            const std::size_t begin = static_cast<std::size_t>(m) * kGzipMemberBytes;
            // Each call gets at most one member's worth of data and therefore appends exactly one
            // member, cut at the same place as in the serial function.
            appendGzipMembers(data + begin, std::min(kGzipMemberBytes, size - begin), effort,
                              pieces[static_cast<std::size_t>(m)]);
        }
    });
    // Joined by index and not by finishing order, which keeps the output independent of the
    // threads' timing.
    for (const std::vector<unsigned char>& piece : pieces) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
}

}  // namespace pendra
