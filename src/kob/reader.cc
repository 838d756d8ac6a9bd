/*
 * Implements the stream types: in-memory readers and a buffer that keep a position over a string,
 * a file reader over its own descriptor, sections read with pread from a shared SourceFile, and a
 * limit wrapper. Copy drives any reader into any writer in 256 KiB chunks until EOF. ReadAll and
 * the length helpers build on Copy and on each reader's kind. EOF is one shared Error object,
 * compared with Is.
 */
#include "kob/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace shiftpost::kob {

const Error& ErrEOF() {
  // Allocated once and never freed, so the returned reference stays valid even while statics are
  // being destroyed.
  static const Error* eof = new Error(Error::New("EOF"));
  return *eof;
}

Result<int64_t> Reader::KindLength() const {
  // Default for readers that report no length; GetReaderLen checks kOther readers for
  // FixedLengthReader before this is reached.
  return {0, Error::New("can't get reader content length, unkown reader type")};
}

namespace {

// New position for Seek over `size` bytes; positions past the end are
// allowed (later reads give EOF), negative ones are not.
Result<int64_t> SeekPosition(int64_t pos, int64_t size, int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = pos; break;
    case SEEK_END: base = size; break;
    default: return {0, Error::New("seek: invalid whence")};
  }
  // Example: pos 3, SEEK_CUR, offset -5 gives -2 and fails; SEEK_END with offset 4 on size 10
  // gives 14, which is allowed.
  if (base + offset < 0) return {0, Error::New("seek: negative position")};
  return base + offset;
}

}  // namespace

IoResult MemoryReader::Read(char* p, size_t n) {
  // A position past the end, which Seek allows, reads as EOF with no bytes.
  if (pos_ >= static_cast<int64_t>(data_.size())) return ErrEOF();
  size_t count = std::min(n, data_.size() - static_cast<size_t>(pos_));
  std::memcpy(p, data_.data() + pos_, count);
  pos_ += static_cast<int64_t>(count);
  return count;
}

Result<int64_t> MemoryReader::Seek(int64_t offset, int whence) {
  auto next = SeekPosition(pos_, static_cast<int64_t>(data_.size()), offset, whence);
  // A failed seek leaves the position unchanged.
  if (next.ok()) pos_ = next.value;
  return next;
}

// Clamped at zero because the position may lie past the end.
int64_t MemoryReader::Len() const { return std::max<int64_t>(0, static_cast<int64_t>(data_.size()) - pos_); }

std::shared_ptr<MemoryReader> NewStringReader(std::string data) {
  return std::make_shared<MemoryReader>(std::move(data), ReaderKind::kString);
}

std::shared_ptr<MemoryReader> NewBytesReader(std::string data) {
  return std::make_shared<MemoryReader>(std::move(data), ReaderKind::kBytes);
}

IoResult BytesBuffer::Read(char* p, size_t n) {
  // Once everything is read the storage is released and the offset reset; a zero-length read at
  // the end returns no error rather than EOF.
  if (off_ >= data_.size()) {
    data_.clear();
    off_ = 0;
    return {0, n == 0 ? Error() : ErrEOF()};
  }
  size_t count = std::min(n, data_.size() - off_);
  std::memcpy(p, data_.data() + off_, count);
  off_ += count;
  return count;
}

IoResult BytesBuffer::Write(const char* p, size_t n) {
  // Drop consumed bytes before growing so a buffer used as a pipe stays as
  // small as what is unread.
  if (off_ > 0 && off_ >= data_.size() / 2) {
    data_.erase(0, off_);
    off_ = 0;
  }
  data_.append(p, n);
  return n;
}

Result<std::shared_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // O_CLOEXEC keeps the descriptor out of child processes.
  if (fd < 0) return Error::FromErrno("open", path, errno);
  // The constructor is private, hence new rather than make_shared.
  return std::shared_ptr<FileReader>(new FileReader(path, fd));
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Error FileReader::Closed(std::string_view op) const { return Error::Format("{} {}: file already closed", op, path_); }

IoResult FileReader::Read(char* p, size_t n) {
  if (fd_ < 0) return Closed("read");
  // A zero-byte request returns before read(), so it never reports EOF.
  if (n == 0) return {0, Error()};
  for (;;) {
    ssize_t got = ::read(fd_, p, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return ErrEOF();
    // Reads interrupted by a signal are retried; other errors carry the path.
    if (errno != EINTR) return Error::FromErrno("read", path_, errno);
  }
}

Result<int64_t> FileReader::KindLength() const {
  if (fd_ < 0) return {0, Closed("stat")};
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {0, Error::FromErrno("stat", path_, errno)};
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> FileReader::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return {0, Closed("seek")};
  // Moves the descriptor's own offset, so later Read calls continue from here; the kernel rejects
  // a bad whence or a negative position.
  off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) return {0, Error::FromErrno("seek", path_, errno)};
  return static_cast<int64_t>(pos);
}

Error FileReader::Close() {
  if (fd_ < 0) return Closed("close");
  // The descriptor is marked closed before close() runs, so a failed close is not retried and the
  // destructor does not close it again.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno("close", path_, errno);
  return Error();
}

Result<std::shared_ptr<const SourceFile>> SourceFile::Open(const std::string& path, int flags) {
  // For regular files, the only kind accepted below, O_NONBLOCK does not change how reads behave.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close() can overwrite it.
    int err = errno;
    ::close(fd);
    return Error::FromErrno("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::Format("open {}: not a regular file", path);
  }
  return std::shared_ptr<const SourceFile>(new SourceFile(path, fd, st));
}

SourceFile::~SourceFile() { ::close(fd_); }

IoResult SourceFile::ReadAt(char* p, size_t n, int64_t offset) const {
  // Reads are capped at the size taken at open; example: size 100, offset 90, n 64 reads at most
  // 10 bytes.
  if (offset >= size()) return ErrEOF();
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size() - offset));
  if (n == 0) return {0, Error()};
  for (;;) {
    ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got > 0) return static_cast<size_t>(got);
    // A zero return below size() means the file has shrunk since it was opened.
    if (got == 0) return ErrEOF();
    if (errno != EINTR) return Error::FromErrno("read", path_, errno);
  }
}

Error FileSection::Closed(std::string_view op) const {
  return Error::Format("{} {}: file already closed", op, file_->path());
}

IoResult FileSection::Read(char* p, size_t n) {
  if (closed_) return Closed("read");
  if (pos_ >= length_) return ErrEOF();
  // The request is cut to the section's remaining bytes before the position is shifted by the
  // section's offset into the file.
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - pos_));
  IoResult r = file_->ReadAt(p, n, offset_ + pos_);
  // Advances by what was read even when an error comes with it.
  pos_ += static_cast<int64_t>(r.value);
  return r;
}

Result<int64_t> FileSection::KindLength() const {
  if (closed_) return {0, Closed("stat")};
  return length_;
}

Result<int64_t> FileSection::Seek(int64_t offset, int whence) {
  if (closed_) return {0, Closed("seek")};
  auto next = SeekPosition(pos_, length_, offset, whence);
  if (next.ok()) pos_ = next.value;
  return next;
}

Error FileSection::Close() {
  if (closed_) return Closed("close");
  // Only marks this section; the shared SourceFile descriptor stays open for other sections.
  closed_ = true;
  return Error();
}

IoResult LimitedReader::Read(char* p, size_t n) {
  // At the limit, EOF comes without touching the underlying reader.
  if (n_ <= 0) return ErrEOF();
  if (static_cast<int64_t>(n) > n_) n = static_cast<size_t>(n_);
  IoResult r = r_->Read(p, n);
  // The limit drops by the bytes actually returned, so a short read leaves the rest for later
  // calls.
  n_ -= static_cast<int64_t>(r.value);
  return r;
}

Result<int64_t> Copy(Writer* dst, Reader* src) {
  constexpr size_t kChunk = 256 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  int64_t total = 0;
  for (;;) {
    // Bytes that arrive with an error, EOF included, are written before the error is looked at.
    IoResult r = src->Read(buf.get(), kChunk);
    if (r.value > 0) {
      IoResult w = dst->Write(buf.get(), r.value);
      total += static_cast<int64_t>(w.value);
      if (!w.err.ok()) return {total, w.err};
      // A writer that reports success with fewer bytes still stops the copy.
      if (w.value != r.value) return {total, Error::New("short write")};
    }
    if (r.err.Is(ErrEOF())) return total;
    if (!r.err.ok()) return {total, r.err};
  }
}

Result<std::string> ReadAll(Reader* r) {
  BytesBuffer sink;
  auto copied = Copy(&sink, r);
  // Whatever was copied is returned even when the copy failed.
  return {std::string(sink.View()), copied.err};
}

Result<int64_t> GetReaderLen(Reader* r) {
  switch (r->kind()) {
    // File kinds report the whole file or section length, and a failed stat is wrapped with
    // context.
    case ReaderKind::kFile: {
      auto len = r->KindLength();
      if (!len.ok()) {
        return {0, Error::Wrap(fmt::format("can't get reader length: {}", len.err.message()), len.err)};
      }
      return len;
    }
    case ReaderKind::kOther:
      // Unknown streams get a length only through FixedLengthReader.
      if (auto* fixed = AsFixedLength(r)) return fixed->Size();
      return {0, Error::New("can't get reader content length, unkown reader type")};
    // Memory, buffer and limited kinds report unread bytes or the remaining limit through their
    // own KindLength.
    default: return r->KindLength();
  }
}

Error CheckReaderLen(Reader* r) {
  auto len = GetReaderLen(r);
  // A failed length lookup passes here; only a known length above 5 GiB rejects the body.
  if (len.ok() && len.value > kSingleUploadMaxSize) {
    return Error::New("The single object size you upload can not be larger than 5GB");
  }
  return Error();
}

}  // namespace shiftpost::kob
