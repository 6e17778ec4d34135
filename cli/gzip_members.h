// Gzip output that many threads compress at once: the data is cut into
// pieces of at most kGzipMemberBytes, and each piece becomes a complete gzip
// member of its own (header, deflate stream, CRC-32 and length). A file of
// such members one after another is a standard gzip file: every reader
// decompresses it to the pieces joined in order (zlib's gzread, gzip -t,
// Python's gzip module), and the pieces compress independently, on any
// thread, with the same bytes for any number of threads.
#pragma once

#include <cstddef>
#include <vector>

namespace pendra {

// Uncompressed bytes per member: large enough that the 18 bytes of a
// member's frame and the dictionary each member starts without cost nothing
// measurable, small enough that one volume of a series gives work to
// several threads.
constexpr std::size_t kGzipMemberBytes = std::size_t{1} << 20;

// How hard the deflate coder searches for repeats (libdeflate's levels 1 to
// 12). Standard writes files no larger than zlib's default level at about a
// fifth of its time; Fastest is nearly twice as fast again, for a few per
// cent more bytes.
enum class GzipEffort : int { Fastest = 1, Standard = 3, Smallest = 12 };

// Appends data as gzip members to out, on the calling thread alone (the
// parallel work is the caller's: several calls at once on other buffers).
// An empty buffer appends one empty member, so that the output is a gzip
// file even then.
void appendGzipMembers(const unsigned char* data, std::size_t size, GzipEffort effort,
                       std::vector<unsigned char>& out);

// As appendGzipMembers, the members compressed side by side on the
// plug-in's threads; the bytes are the same.
void appendGzipMembersInParallel(const unsigned char* data, std::size_t size, GzipEffort effort,
                                 std::vector<unsigned char>& out);

}  // namespace pendra
