// An output file that appears under its name only once it is complete: the
// content goes to a temporary file in the same folder, and commit() renames
// that over the target. Until then a file of that name stays as it was, and a
// file that is never committed (an error, an exception) leaves nothing behind.
// The temporary is listed among the unfinished files (unfinishedfiles.h), so
// that an interrupted program removes it too.
//
// A symbolic link is followed, so that the link survives and the file it
// points to is replaced. A target that exists but is not a regular file (a
// device such as /dev/null) cannot be replaced and is written directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

class ReplacingFile {
  public:
    explicit ReplacingFile(const std::string& path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // False when the file could not be created; error() tells why.
    bool isOpen() const;
    // Where the content goes. A failed write puts the stream in the bad
    // state and is remembered for commit().
    std::ostream& stream();
    // Writes size bytes at offset from the file's start, after what the
    // stream holds; a later stream write goes on from where the stream
    // stood. A failure is remembered as for the stream. Only for a file
    // that can seek (a regular file).
    void writeAt(std::uint64_t offset, const char* data, std::size_t size);
    // Writes out what is buffered, syncs the file to disk and renames it into
    // place. Returns 0, or the errno of the first step that failed, the
    // writes before included; after a failure nothing of the file remains.
    int commit();
    // The errno of the first failure so far, or 0.
    int error() const;

  private:
    class Buffer;

    void fail(int errorNumber);
    void discardTemporary();

    std::string target_;
    std::string temporary_;      // empty when the target is written directly
    std::uint64_t listing_ = 0;  // the temporary's place among the unfinished files
    int descriptor_ = -1;
    bool opened_ = false;
    int error_ = 0;
    unsigned mode_ = 0;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
};
