#include "dur_id_ave/core/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "dur_id_ave/core/app_logger.hpp"
#include "platform/temp_files.hpp"

namespace dur_id_ave {

std::shared_ptr<SpoolFile> SpoolFile::create() {
    const int fd = obrinth_platform::open_scratch_file(std::filesystem::temp_directory_path(), "obrinth-spool-");
    return std::shared_ptr<SpoolFile>(new SpoolFile(fd));
}

SpoolFile::SpoolFile(int fd) : fd_(fd) {}

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t SpoolFile::append(const std::uint8_t* data, std::size_t size) {
    std::uint64_t offset = size_;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write spool file");
        }
        done += static_cast<std::size_t>(n);
    }
    size_ += size;
    return offset;
}

void SpoolFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read spool file");
        }
        if (n == 0) throw std::runtime_error("spool file is shorter than expected");
        done += static_cast<std::size_t>(n);
    }
}

Blob::Blob(Bytes bytes)
    : memory_(std::make_shared<const Bytes>(std::move(bytes))), size_(memory_->size()) {}

Blob::Blob(std::shared_ptr<const SpoolFile> spool, std::uint64_t offset, std::uint64_t size)
    : spool_(std::move(spool)), offset_(offset), size_(size) {}

void Blob::read_part(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
    if (offset > size_ || size > size_ - offset) throw std::out_of_range("read outside the attachment's bytes");
    if (size == 0) return;
    if (memory_) {
        std::memcpy(out, memory_->data() + offset, size);
    } else if (spool_) {
        spool_->read(offset_ + offset, out, size);
    }
}

Bytes Blob::read() const {
    if (memory_) return *memory_;
    Bytes out(size_);
    if (spool_ && size_ > 0) spool_->read(offset_, out.data(), out.size());
    return out;
}

void log_listed_attachment(const MediaEntry& entry) {
    get_logger()->warn("Attachment of type \"{}\" ({}) is listed in its message by type and name only",
                       entry.content_type.empty() ? "unknown" : entry.content_type, entry.filename.value_or("no name"));
}

}  // namespace dur_id_ave
