// Read-only byte sources: files through pread (whole ranges in one call), windows of
// another source, and memory.
#include "platform/foundation/FileSystemPosix.h"
#include "platform/movie/Bytes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace movie {

namespace {

// Reads by absolute offset with pread, so there is no shared file position, and several windows on
// one source don't disturb each other. The size is the one seen at opening.
class FileSource : public ByteSource {
public:
    FileSource(int fd, bool owned, std::uint64_t size) : fd_(fd), owned_(owned), size_(size) {}
    ~FileSource() override
    {
        if (owned_)
            ::close(fd_);
    }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override
    {
        // Written as a subtraction because offset + n could wrap around. With size 100 and offset
        // 90, n = 20 fails against the 10 bytes left; zero bytes at offset 100 succeed.
        if (offset > size_ || n > size_ - offset)
            return false;
        auto p = static_cast<char*>(out);
        while (n > 0) {
            ssize_t got = ::pread(fd_, p, n, off_t(offset));
            // A signal interrupted the call before any byte was read, so the same range is asked
            // again.
            if (got < 0 && errno == EINTR)
                continue;
            // Zero means the file has become shorter than size_. The caller's buffer may already
            // be partly filled when this answers false.
            if (got <= 0)
                return false;
            p += got;
            n -= std::size_t(got);
            offset += std::uint64_t(got);
        }
        return true;
    }

private:
    int fd_;
    bool owned_;
    std::uint64_t size_;
};

// A range of another source with offsets counted from its own start. It shares ownership of the
// base, so the base lives as long as the window.
class WindowSource : public ByteSource {
public:
    WindowSource(std::shared_ptr<ByteSource> base, std::uint64_t offset, std::uint64_t length)
        : base_(std::move(base)), offset_(offset)
    {
        std::uint64_t total = base_->size();
        // The offset is limited first so that total - offset_ can't wrap. On a base of 100 bytes,
        // offset 80 and length 50 give a window of 20; offset 150 gives an empty one at 100.
        offset_ = std::min(offset_, total);
        size_ = std::min(length, total - offset_);
    }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override
    {
        if (offset > size_ || n > size_ - offset)
            return false;
        // The sum can't overflow: the constructor keeps offset_ + size_ within the base's size.
        return base_->read(offset_ + offset, out, n);
    }

private:
    std::shared_ptr<ByteSource> base_;
    std::uint64_t offset_;
    std::uint64_t size_ = 0;
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override
    {
        if (offset > bytes_.size() || n > bytes_.size() - offset)
            return false;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n)
            std::memcpy(out, bytes_.data() + offset, n);
        return true;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

// With takeOwnership the descriptor is used up either way: closed here on failure, by the source's
// destructor otherwise. Without it the caller must keep the descriptor open as long as the source
// is read.
std::shared_ptr<ByteSource> ByteSource::fromDescriptor(int fd, bool takeOwnership, Error* error)
{
    struct stat st {};
    // Other kinds of file are refused because their st_size does not give a length to check reads
    // against.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (takeOwnership && fd >= 0)
            ::close(fd);
        bytes::fail(error, ErrorCode::CannotOpenFile, "not a readable regular file");
        return nullptr;
    }
    return std::make_shared<FileSource>(fd, takeOwnership, std::uint64_t(st.st_size));
}

std::shared_ptr<ByteSource> ByteSource::openFile(const std::string& path, Error* error)
{
    // Never blocks on a FIFO or a device; only a regular file is read.
    int fd = fsutil::openRegular(path.c_str());
    if (fd < 0) {
        bytes::fail(error, ErrorCode::CannotOpenFile,
                    "cannot open " + path + ": " + (errno == EINVAL ? "not a regular file" : std::strerror(errno)));
        return nullptr;
    }
    // Ownership passes here, so no path after this may close fd again.
    return fromDescriptor(fd, true, error);
}

std::shared_ptr<ByteSource> ByteSource::window(std::shared_ptr<ByteSource> base, std::uint64_t offset,
                                               std::uint64_t length)
{
    if (!base)
        return nullptr;
    return std::make_shared<WindowSource>(std::move(base), offset, length);
}

std::shared_ptr<ByteSource> ByteSource::fromMemory(std::vector<std::uint8_t> bytes)
{
    return std::make_shared<MemorySource>(std::move(bytes));
}

}  // namespace movie
