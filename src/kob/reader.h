// Byte streams for request bodies and reply sinks.
//
// A Reader hands out bytes on demand: Read(p, n) fills up to n bytes and
// returns how many it wrote together with an error; the end of the data is
// the fixed error ErrEOF() (compare with Is), and it may come together with
// a last batch of bytes, so callers consume `value` before looking at `err`.
//
// Optional abilities are separate interfaces that a reader may also
// implement, found with dynamic_cast (AsSeeker, AsCloser, ...):
//   Seeker             move the read position (memory readers and files);
//   Closer             release what the reader holds (files); the HTTP layer
//                      closes a closable body once the request was sent, so
//                      such a body serves one send only;
//   FixedLengthReader  a stream that knows its total size (counting bodies).
// kind() tells the standard readers apart so that GetReaderLen and the
// put path can decide whether the length of a body is known: memory readers
// report their unread bytes, files their whole size, limited readers their
// remaining limit. A reader written elsewhere that wants a length either
// implements FixedLengthReader or reports one of these kinds through
// KindLength().
//
// Readers are not safe for concurrent use; one request body belongs to the
// task that sends it.
#ifndef SHIFTPOST_KOB_READER_H_
#define SHIFTPOST_KOB_READER_H_

#include <sys/stat.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace shiftpost::kob {

// Result of one Read or Write: value is the count of bytes moved, which may
// be non-zero together with an error (a last batch before EOF, the part of a
// write that went through before it failed).
using IoResult = Result<size_t>;

// The end of a stream ("EOF").
const Error& ErrEOF();

enum class ReaderKind {
  kOther,              // length unknown unless FixedLengthReader
  kString,             // in-memory text reader: unread bytes
  kBytes,              // in-memory byte reader: unread bytes
  kBuffer,             // byte buffer: unread bytes
  kFile,               // open file: the file's whole size
  kLimited,            // limited reader: remaining limit
  kLimitedReadCloser,  // closable limited reader of parts: remaining limit
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(char* p, size_t n) = 0;
  virtual ReaderKind kind() const { return ReaderKind::kOther; }
  // The length that GetReaderLen reports for this reader's kind; readers of
  // kind kOther need not implement it.
  virtual Result<int64_t> KindLength() const;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or fails; a short count comes with an error.
  virtual IoResult Write(const char* p, size_t n) = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the position like lseek (whence SEEK_SET, SEEK_CUR, SEEK_END) and
  // returns the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class FixedLengthReader {
 public:
  virtual ~FixedLengthReader() = default;
  virtual int64_t Size() const = 0;
};

// A request body that computes the CRC-64 of the bytes it hands out (the
// counting body of uploads). After a success reply the request path
// compares Crc64() with the store's "x-kob-hash-crc64ecma" when
// CheckCrc64() is true.
class Crc64Checked {
 public:
  virtual ~Crc64Checked() = default;
  // True when a CRC-64 is being computed and its check is not disabled.
  virtual bool CheckCrc64() const = 0;
  virtual uint64_t Crc64() const = 0;
};

inline Seeker* AsSeeker(Reader* r) { return dynamic_cast<Seeker*>(r); }
inline Closer* AsCloser(Reader* r) { return dynamic_cast<Closer*>(r); }
inline FixedLengthReader* AsFixedLength(Reader* r) { return dynamic_cast<FixedLengthReader*>(r); }

// Reads over bytes held in memory (kString and kBytes): seekable, never
// closed, so a failed send can rewind and send them again.
class MemoryReader : public Reader, public Seeker {
 public:
  MemoryReader(std::string data, ReaderKind kind) : data_(std::move(data)), kind_(kind) {}
  IoResult Read(char* p, size_t n) override;
  ReaderKind kind() const override { return kind_; }
  Result<int64_t> KindLength() const override { return {Len(), Error()}; }
  Result<int64_t> Seek(int64_t offset, int whence) override;
  // Bytes not yet read; 0 when the position is past the end.
  int64_t Len() const;

 private:
  std::string data_;
  int64_t pos_ = 0;
  ReaderKind kind_;
};

// A text reader and a byte reader; they differ only in kind.
std::shared_ptr<MemoryReader> NewStringReader(std::string data);
std::shared_ptr<MemoryReader> NewBytesReader(std::string data);

// A growable byte buffer: writes append, reads consume. Not seekable.
class BytesBuffer : public Reader, public Writer {
 public:
  BytesBuffer() = default;
  explicit BytesBuffer(std::string data) : data_(std::move(data)) {}
  IoResult Read(char* p, size_t n) override;
  IoResult Write(const char* p, size_t n) override;
  ReaderKind kind() const override { return ReaderKind::kBuffer; }
  Result<int64_t> KindLength() const override { return {Len(), Error()}; }
  int64_t Len() const { return static_cast<int64_t>(data_.size() - off_); }
  // The unread bytes.
  std::string_view View() const { return std::string_view(data_).substr(off_); }

 private:
  std::string data_;
  size_t off_ = 0;
};

// A file opened read-only. Close releases the descriptor; reads and seeks
// after it fail with "file already closed".
class FileReader : public Reader, public Seeker, public Closer {
 public:
  static Result<std::shared_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  IoResult Read(char* p, size_t n) override;
  ReaderKind kind() const override { return ReaderKind::kFile; }
  // The whole size of the file, whatever the read position.
  Result<int64_t> KindLength() const override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override;
  const std::string& name() const { return path_; }

 private:
  FileReader(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Error Closed(std::string_view op) const;

  std::string path_;
  int fd_;
};

// A local file opened once for an upload. The whole-file CRC-64, every
// attempt of a single put and every part read it through positioned reads
// on this one descriptor, so the file cannot be swapped by name between
// them; and nothing at or past size(), its size when it was opened, is
// ever read, so a log still being written is uploaded as it was when the
// upload began. Read-only after Open: the workers of one upload share it.
class SourceFile {
 public:
  // Opens `path` read-only and without blocking (a named pipe cannot stall
  // the open), with `flags` added (for example O_NOFOLLOW), and requires a
  // regular file; anything else fails with "open <path>: not a regular
  // file".
  static Result<std::shared_ptr<const SourceFile>> Open(const std::string& path, int flags = 0);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  const std::string& path() const { return path_; }
  // The status taken when the file was opened.
  const struct stat& status() const { return st_; }
  int64_t size() const { return static_cast<int64_t>(st_.st_size); }
  // Up to `n` bytes at `offset`, never past size(); EOF at size() or where
  // the file now ends.
  IoResult ReadAt(char* p, size_t n, int64_t offset) const;

 private:
  SourceFile(std::string path, int fd, const struct stat& st) : path_(std::move(path)), fd_(fd), st_(st) {}

  std::string path_;
  int fd_;
  struct stat st_;
};

// Bytes [offset, offset + length) of a source, read like a file: of kind
// kFile with `length` as its length, seekable within the section, and
// closed by the request that sends it (reads and seeks after Close fail
// with "file already closed"), so a single put sends it once per attempt.
class FileSection : public Reader, public Seeker, public Closer {
 public:
  FileSection(std::shared_ptr<const SourceFile> file, int64_t offset, int64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}
  IoResult Read(char* p, size_t n) override;
  ReaderKind kind() const override { return ReaderKind::kFile; }
  Result<int64_t> KindLength() const override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override;

 private:
  Error Closed(std::string_view op) const;

  std::shared_ptr<const SourceFile> file_;
  int64_t offset_;
  int64_t length_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

// At most `n` bytes of `r`, then EOF. Not closable (the closable variant
// used for parts is kLimitedReadCloser).
class LimitedReader : public Reader {
 public:
  LimitedReader(std::shared_ptr<Reader> r, int64_t n) : r_(std::move(r)), n_(n) {}
  IoResult Read(char* p, size_t n) override;
  ReaderKind kind() const override { return ReaderKind::kLimited; }
  Result<int64_t> KindLength() const override { return {n_, Error()}; }
  int64_t remaining() const { return n_; }

 private:
  std::shared_ptr<Reader> r_;
  int64_t n_;
};

// Copies `src` into `dst` until EOF; returns the bytes copied. EOF is not
// an error.
Result<int64_t> Copy(Writer* dst, Reader* src);

// Everything `r` still holds.
Result<std::string> ReadAll(Reader* r);

// The length of a body as its kind tells it (see ReaderKind); fails with
// "can't get reader length: %s" when a file's size cannot be read and with
// "can't get reader content length, unkown reader type" for other streams
// that are not FixedLengthReaders.
Result<int64_t> GetReaderLen(Reader* r);

// The largest object a single put may store: 5 GiB.
inline constexpr int64_t kSingleUploadMaxSize = int64_t{5} * 1024 * 1024 * 1024;

// Fails with "The single object size you upload can not be larger than 5GB"
// when the length is known and above kSingleUploadMaxSize; an unknown
// length passes.
Error CheckReaderLen(Reader* r);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_READER_H_
