#include "common/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/paths.h"
#include "common/run_record.h"

namespace shiftpost {
namespace {

// Archive writes go out in blocks of this size; file reads use the same.
constexpr size_t kBlockSize = 64 * 1024;

// The writer sets up and drops a compressor of a few hundred KiB per entry.
// With the allocator's default trimming, every entry hands that memory back
// to the kernel and faults it in again, which costs more than compressing
// a small log. Trimming is held back while an archive is written.
constexpr int kTrimThreshold = 64 << 20;
constexpr int kDefaultTrimThreshold = 128 << 10;

struct TrimHoldback {
  TrimHoldback() { mallopt(M_TRIM_THRESHOLD, kTrimThreshold); }
  ~TrimHoldback() { mallopt(M_TRIM_THRESHOLD, kDefaultTrimThreshold); }
};

template <typename... Args>
void PrintLine(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fflush(stdout);
}

// The archive file and the zip writer on top of it. Every way out of
// ZipFiles finishes and closes it; Close() says whether that worked.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile() { Close(); }

  Error Create(const std::string& path);

  // True when `st` describes the archive file itself.
  bool IsSelf(const struct stat& st) const {
    return st.st_dev == dev_ && st.st_ino == ino_;
  }

  // Starts an entry; the caller names it and fills its metadata.
  Error AddEntry(const std::string& name, mode_t type, const struct stat& st);
  Error Write(const char* data, size_t n);
  Error EndEntry();

  // Writes the central directory and closes the file.
  Error Close();

 private:
  static la_ssize_t WriteBlock(struct archive*, void* self, const void* buf,
                               size_t n);
  Error WriterError() const;
  Error OpenWriter();

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  struct archive* writer_ = nullptr;
  Error sink_err_;
};

// Opens the archive path without following a planted symbolic link and
// empties it only when it is plainly ours: a regular file of this user with
// no other name, so a link to someone else's file is never truncated.
Error ArchiveFile::Create(const std::string& path) {
  path_ = path;
  auto fail = [&](Error cause) {
    return Error::Wrap(fmt::format("failed to create zip file {}: {}", path, cause), cause);
  };
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) return fail(Error::FromErrno("open", path, errno));
  struct stat st;
  if (fstat(fd_, &st) != 0) return fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    return fail(Error::Format(
        "open {}: refusing to reuse a file that is not a regular file of this user with a single link",
        path));
  }
  if (ftruncate(fd_, 0) != 0) return fail(Error::FromErrno("truncate", path, errno));
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (Error e = OpenWriter(); !e.ok()) return fail(e);
  return Error();
}

Error ArchiveFile::OpenWriter() {
  writer_ = archive_write_new();
  if (writer_ == nullptr) return Error::New("cannot allocate a zip writer");
  if (archive_write_set_format_zip(writer_) != ARCHIVE_OK ||
      archive_write_set_options(writer_, "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(writer_, kBlockSize) != ARCHIVE_OK ||
      // No padding after the central directory.
      archive_write_set_bytes_in_last_block(writer_, 1) != ARCHIVE_OK ||
      archive_write_open2(writer_, this, nullptr, &ArchiveFile::WriteBlock, nullptr,
                          nullptr) != ARCHIVE_OK) {
    return WriterError();
  }
  return Error();
}

la_ssize_t ArchiveFile::WriteBlock(struct archive*, void* self, const void* buf, size_t n) {
  auto* file = static_cast<ArchiveFile*>(self);
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0) {
    ssize_t w = write(file->fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      file->sink_err_ = Error::FromErrno("write", file->path_, errno);
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return static_cast<la_ssize_t>(n);
}

// The write failure that stopped the writer, or the writer's own complaint.
Error ArchiveFile::WriterError() const {
  if (!sink_err_.ok()) return sink_err_;
  const char* text = writer_ != nullptr ? archive_error_string(writer_) : nullptr;
  return Error::New(text != nullptr ? text : "zip writer failed");
}

Error ArchiveFile::AddEntry(const std::string& name, mode_t type, const struct stat& st) {
  struct archive_entry* entry = archive_entry_new();
  if (entry == nullptr) return Error::New("cannot allocate a zip header");
  archive_entry_copy_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, type);
  archive_entry_set_perm(entry, st.st_mode & 07777);
  archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // A regular file's size is known up front so that the writer can choose
  // the large-file format before the data; bytes past it are not taken.
  archive_entry_set_size(entry, type == AE_IFREG && S_ISREG(st.st_mode) ? st.st_size : 0);
  int r = archive_write_header(writer_, entry);
  archive_entry_free(entry);
  return r < ARCHIVE_WARN ? WriterError() : Error();
}

Error ArchiveFile::Write(const char* data, size_t n) {
  return archive_write_data(writer_, data, n) < 0 ? WriterError() : Error();
}

Error ArchiveFile::EndEntry() {
  return archive_write_finish_entry(writer_) < ARCHIVE_WARN ? WriterError() : Error();
}

Error ArchiveFile::Close() {
  Error err;
  if (writer_ != nullptr) {
    if (archive_write_close(writer_) < ARCHIVE_WARN) {
      Error cause = WriterError();
      err = Error::Wrap(fmt::format("failed to finish zip file {}: {}", path_, cause), cause);
    }
    archive_write_free(writer_);
    writer_ = nullptr;
  }
  if (fd_ >= 0) {
    if (close(fd_) != 0 && err.ok()) {
      Error cause = Error::FromErrno("close", path_, errno);
      err = Error::Wrap(fmt::format("failed to close zip file {}: {}", path_, cause), cause);
    }
    fd_ = -1;
  }
  return err;
}

// The names in a directory, in byte order. The directory is opened without
// following a link, so a directory swapped for a link after its status was
// read is not descended into.
Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {{}, Error::FromErrno("open", path, errno)};
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    return {{}, Error::FromErrno("open", path, err)};
  }
  std::vector<std::string> names;
  Error err;
  while (true) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) err = Error::FromErrno("readdirent", path, errno);
      break;
    }
    std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return {std::move(names), err};
}

// Packs one source: its path and, for a directory, everything below it.
class SourceZipper {
 public:
  SourceZipper(ArchiveFile* archive, std::vector<char>* buffer, std::string base)
      : archive_(archive), buffer_(buffer), base_(std::move(base)) {}

  Error WalkRoot(const std::string& root) {
    struct stat st;
    if (lstat(root.c_str(), &st) != 0) return Error::FromErrno("lstat", root, errno);
    return Walk(root, st);
  }

 private:
  Error Walk(const std::string& path, const struct stat& st);
  Error Visit(const std::string& path, const struct stat& st);
  Error AddFile(const std::string& path, const std::string& name);
  Error CopyContent(int fd, const std::string& path, const struct stat& st);

  ArchiveFile* archive_;
  std::vector<char>* buffer_;
  std::string base_;  // the parent of the source; names are relative to it
};

// Depth first, a directory before its contents; any failure ends the walk.
Error SourceZipper::Walk(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return Visit(path, st);
  Result<std::vector<std::string>> names = ReadDirNames(path);
  if (!names.ok()) return names.err;
  if (Error e = Visit(path, st); !e.ok()) return e;
  for (const std::string& name : names.value) {
    std::string child = JoinPath(path, name);
    struct stat child_st;
    if (lstat(child.c_str(), &child_st) != 0) return Error::FromErrno("lstat", child, errno);
    if (Error e = Walk(child, child_st); !e.ok()) return e;
  }
  return Error();
}

Error SourceZipper::Visit(const std::string& path, const struct stat& st) {
  if (archive_->IsSelf(st)) return Error();
  Result<std::string> rel = RelPath(base_, path);
  if (!rel.ok()) {
    return Error::Wrap(fmt::format("failed to get relative path for {}: {}", path, rel.err),
                       rel.err);
  }
  if (!S_ISDIR(st.st_mode)) return AddFile(path, rel.value);
  if (Error e = archive_->AddEntry(rel.value + "/", AE_IFDIR, st); !e.ok()) {
    return Error::Wrap(fmt::format("failed to create zip entry for {}: {}", path, e), e);
  }
  return Error();
}

// Stores a non-directory under `name` with the content that opening it
// gives, so a link is stored as its target's content. The file is opened
// before its entry is started: what it turns out to be decides whether an
// entry is written at all.
Error SourceZipper::AddFile(const std::string& path, const std::string& name) {
  auto open_failed = [&](Error cause) {
    return Error::Wrap(fmt::format("failed to open file {}: {}", path, cause), cause);
  };
  auto write_failed = [&](Error cause) {
    return Error::Wrap(fmt::format("failed to write file {} to zip: {}", path, cause), cause);
  };
  // Non-blocking so that a named pipe cannot stall the open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return open_failed(Error::FromErrno("open", path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return open_failed(Error::FromErrno("stat", path, errno));
  // A link to the archive itself.
  if (archive_->IsSelf(st)) return Error();
  // Pipes, sockets and devices have no content to keep and may never end.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    PrintLine("skipping special file: {}\n", path);
    NotePathSkipped();
    return Error();
  }
  if (Error e = archive_->AddEntry(name, AE_IFREG, st); !e.ok()) {
    return Error::Wrap(fmt::format("failed to create zip entry for {}: {}", path, e), e);
  }
  if (Error e = CopyContent(fd, path, st); !e.ok()) return write_failed(e);
  return Error();
}

// Copies the open file into the current entry. A log still being written
// is taken as it was when opened: reading stops at the size the entry was
// given. Anything else (a link to a directory) is read until it ends or
// fails.
Error SourceZipper::CopyContent(int fd, const std::string& path, const struct stat& st) {
  const bool sized = S_ISREG(st.st_mode);
  off_t left = st.st_size;
  while (!sized || left > 0) {
    size_t want = buffer_->size();
    if (sized) want = std::min(want, static_cast<size_t>(left));
    ssize_t n = read(fd, buffer_->data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path, errno);
    if (n == 0) break;
    if (Error e = archive_->Write(buffer_->data(), static_cast<size_t>(n)); !e.ok()) return e;
    left -= n;
  }
  return archive_->EndEntry();
}

}  // namespace

Error ZipFiles(const std::string& zip_path, const std::vector<std::string>& sources) {
  TrimHoldback holdback;
  ArchiveFile archive;
  if (Error e = archive.Create(zip_path); !e.ok()) return e;
  std::vector<char> buffer(kBlockSize);
  for (const std::string& source : sources) {
    if (source.empty()) continue;
    Result<std::string> abs = AbsPath(source);
    if (!abs.ok()) {
      PrintLine("failed to get absolute path for {}: {}\n", source, abs.err);
      NotePathSkipped();
      continue;
    }
    if (!IsValidPath(abs.value)) {
      PrintLine("source path does not exist: {}\n", abs.value);
      NotePathSkipped();
      continue;
    }
    SourceZipper zipper(&archive, &buffer, DirName(abs.value));
    if (Error e = zipper.WalkRoot(abs.value); !e.ok()) {
      // The archive is of no use now; finish it only to release it.
      archive.Close();
      return e;
    }
  }
  return archive.Close();
}

}  // namespace shiftpost
