// Output files that are renamed into place when complete; see replacingfile.h.
#include "replacingfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <streambuf>
#include <vector>

#include "unfinishedfiles.h"

namespace {

// 65536 bytes. Smaller writes are gathered up to this size before they reach the descriptor.
constexpr std::size_t kBufferSize = std::size_t{1} << 16;

// Returns 0 or the errno of the failed write.
int write_all(int descriptor, const char* data, std::size_t size) {
    // write(2) may take fewer bytes than it was given, so the loop goes on with the rest until
    // nothing is left.
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            // A signal interrupted the call before anything was written; the same bytes are tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// The file that is really written: a symbolic link's target, or the path.
std::string resolved_target(const std::string& path) {
    struct stat status {};
    // lstat looks at the link itself, where stat would report what it points to. A path that does
    // not exist yet is returned as it is.
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return path;
    }
    char* resolved = realpath(path.c_str(), nullptr);
    // A link that cannot be resolved, for instance because its target is missing, falls back to
    // the path itself.
    if (resolved == nullptr) {
        return path;
    }
    std::string target(resolved);
    // realpath allocated this with malloc, so it is released with free once copied.
    std::free(resolved);
    return target;
}

// What a new file gets from open(2): everyone may read and write, less the umask.
unsigned new_file_mode() {
    // The umask can only be read by setting one, so it is zeroed and put back at once. A mask of
    // 022 gives 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

// Returns 0 or the errno of the failed write.
int write_all_at(int descriptor, const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        // pwrite leaves the descriptor's own position alone, which lets stream writes go on from
        // where they stood.
        const ssize_t written = ::pwrite(descriptor, data, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        offset += static_cast<std::uint64_t>(written);
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

}  // namespace

// A stream buffer on the file descriptor that keeps the first errno: after
// a failure every further write fails at once.
class ReplacingFile::Buffer : public std::streambuf {
  public:
    explicit Buffer(ReplacingFile& file) : file_(file), space_(kBufferSize) {
        setp(space_.data(), space_.data() + space_.size());
    }

    // Hands the buffered bytes to the file; false after any failure.
    bool drain() {
        if (file_.error_ != 0) {
            return false;
        }
        // Taken before setp, which moves pptr back to the start and would make the count 0. The
        // bytes themselves stay in space_ for the write.
        const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
        setp(space_.data(), space_.data() + space_.size());
        if (const int error = write_all(file_.descriptor_, space_.data(), pending); error != 0) {
            file_.fail(error);
            return false;
        }
        return true;
    }

  protected:
    // Called when the buffer is full. c may be eof, which asks for room without a character to
    // store; not_eof then still returns a value that means success.
    int_type overflow(int_type c) override {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override {
        // With 65536 bytes free, 65535 are copied into the buffer and 65536 go straight to the
        // file.
        if (count < static_cast<std::streamsize>(epptr() - pptr())) {
            return std::streambuf::xsputn(data, count);
        }
        // Large blocks bypass the buffer.
        if (!drain()) {
            return 0;
        }
        if (const int error = write_all(file_.descriptor_, data, static_cast<std::size_t>(count));
            error != 0) {
            file_.fail(error);
            return 0;
        }
        return count;
    }

    // A flush gets the bytes to the descriptor only; syncing to disk is left to commit().
    int sync() override { return drain() ? 0 : -1; }

  private:
    ReplacingFile& file_;
    std::vector<char> space_;
};

ReplacingFile::ReplacingFile(const std::string& path)
    : target_(resolved_target(path)),
      buffer_(std::make_unique<Buffer>(*this)),
      stream_(buffer_.get()) {
    struct stat status {};
    const bool exists = stat(target_.c_str(), &status) == 0;
    // temporary_ stays empty on this path, which is how the other methods know that the target is
    // written directly.
    if (exists && !S_ISREG(status.st_mode)) {
        descriptor_ = open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } else {
        // mkostemp creates its file with mode 0600, so the wanted mode is kept here and applied in
        // commit(). An existing file passes its permissions on.
        mode_ = exists ? static_cast<unsigned>(status.st_mode & 07777) : new_file_mode();
        // Beside the target, because rename cannot cross file systems. mkostemp replaces the six X
        // in place.
        temporary_ = target_ + ".tmp-XXXXXX";
        // Held across both creating the file and listing it, so the two form one step.
        const auto held = unfinished::hold();
        descriptor_ = mkostemp(temporary_.data(), O_CLOEXEC);
        if (descriptor_ < 0) {
            // No file was created, so there is no name for discardTemporary() to unlink.
            temporary_.clear();
        } else {
            listing_ = unfinished::add(temporary_, unfinished::PathKind::File);
        }
    }
    // Kept apart from descriptor_, which becomes -1 on closing, so isOpen() still answers true
    // after commit().
    opened_ = descriptor_ >= 0;
    if (!opened_) {
        error_ = errno;
        stream_.setstate(std::ios::badbit);
    }
}

ReplacingFile::~ReplacingFile() {
    // Without a commit this removes the temporary; after a successful one there is nothing left to
    // close or unlink.
    discardTemporary();
}

bool ReplacingFile::isOpen() const {
    return opened_;
}

std::ostream& ReplacingFile::stream() {
    return stream_;
}

int ReplacingFile::error() const {
    return error_;
}

void ReplacingFile::fail(int errorNumber) {
    // The first errno is kept, as later failures are often only its consequences.
    if (error_ == 0) {
        error_ = errorNumber;
    }
    stream_.setstate(std::ios::badbit);
}

void ReplacingFile::discardTemporary() {
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
    if (!temporary_.empty()) {
        const auto held = unfinished::hold();
        unlink(temporary_.c_str());
        unfinished::drop(listing_);
        listing_ = 0;
        temporary_.clear();
    }
}

void ReplacingFile::writeAt(std::uint64_t offset, const char* data, std::size_t size) {
    // Draining first puts the stream's bytes at their own position before this block is written.
    // After commit() or an earlier failure the call does nothing.
    if (descriptor_ < 0 || error_ != 0 || !buffer_->drain()) {
        return;
    }
    if (const int error = write_all_at(descriptor_, data, size, offset); error != 0) {
        fail(error);
    }
}

int ReplacingFile::commit() {
    // Reached when the file never opened or was already committed; the remembered result is
    // returned again.
    if (descriptor_ < 0) {
        return error_;
    }
    if (buffer_->drain() && !temporary_.empty()) {
        // Devices need no sync and often refuse one; a replaced file must be
        // on disk before its name is.
        if (fchmod(descriptor_, static_cast<mode_t>(mode_)) != 0 || fsync(descriptor_) != 0) {
            fail(errno);
        }
    }
    // Closed even after a failure, and the descriptor is reset at once so that discardTemporary()
    // does not close it a second time.
    const int closed = close(descriptor_);
    descriptor_ = -1;
    if (closed != 0) {
        fail(errno);
    }
    // Any earlier error, that of close included, prevents the rename, so the target keeps its old
    // content.
    if (error_ == 0 && !temporary_.empty()) {
        const auto held = unfinished::hold();
        if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
            fail(errno);
        } else {
            // The temporary's name no longer exists, so its listing is dropped and the name
            // cleared before discardTemporary() could unlink it.
            unfinished::drop(listing_);
            listing_ = 0;
            temporary_.clear();
        }
    }
    // Removes the temporary after a failure; after a successful rename it finds nothing to do.
    discardTemporary();
    return error_;
}
