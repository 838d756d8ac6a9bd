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
#include <optional>
#include <string_view>

#include "common/paths.h"
#include "common/print.h"
#include "common/run_record.h"
#include "common/zip_names.h"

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
void PrintLine(std::FILE* out, fmt::format_string<Args...> format, Args&&... args) {
  Print(out, format, std::forward<Args>(args)...);
  std::fflush(out);
}

// The archive file and the zip writer on top of it. Every way out of
// ZipFiles finishes and closes it; Close() says whether that worked.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  // Every way out of ZipFiles has closed the archive already, and reported
  // what that said; this only releases what an early return left open.
  ~ArchiveFile() { Close().IgnoreError(); }

  // Creates the archive file (see the .cc); path() is where it went.
  Error Create(const std::string& path);
  const std::string& path() const { return path_; }
  void Remove();

  // True when `st` describes the archive file itself.
  bool IsSelf(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

  // Starts an entry; the caller names it and fills its metadata.
  // `size` is the data's length when known (not negative); without one
  // the writer records the length after the data.
  Error AddEntry(const std::string& name, mode_t type, const struct stat& st, int64_t size);
  Error Write(const char* data, size_t n);
  Error EndEntry();

  // Writes the central directory and closes the file.
  Error Close();

  void SetProgress(const ZipProgressFn* progress) { progress_fn_ = progress; }

 private:
  static int CreateFresh(const std::string& wanted, std::string* path);
  static la_ssize_t WriteBlock(struct archive*, void* self, const void* buf, size_t n);
  Error WriterError() const;
  Error OpenWriter();

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  struct archive* writer_ = nullptr;
  Error sink_err_;
  bool utf8_names_ = false;  // some entry name is UTF-8 beyond ASCII
  const ZipProgressFn* progress_fn_ = nullptr;
  ZipProgress progress_;

  void Report() {
    if (progress_fn_ != nullptr && *progress_fn_) (*progress_fn_)(progress_);
  }
};

// The archive is always a file this call creates: the name asked for when
// it is free, otherwise a fresh unpredictable name beside it (the asked-for
// name lives in a shared folder where anyone may have put something there
// first). Mode 0600, since the archive holds copies of files other users
// may not read.
Error ArchiveFile::Create(const std::string& path) {
  path_ = path;
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0 && errno == EEXIST) fd_ = CreateFresh(path, &path_);
  auto fail = [&](Error cause) {
    return Error::Wrap(fmt::format("failed to create zip file {}: {}", path_, cause), cause);
  };
  if (fd_ < 0) return fail(Error::FromErrno("open", path_, errno));
  struct stat st;
  if (fstat(fd_, &st) != 0) return fail(Error::FromErrno("stat", path_, errno));
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (Error e = OpenWriter(); !e.ok()) return fail(e);
  return Error();
}

// "<dir>/<stem>-XXXXXX<.zip>" made with O_EXCL and mode 0600; -1 with errno
// on failure. `*path` becomes the name tried.
int ArchiveFile::CreateFresh(const std::string& wanted, std::string* path) {
  constexpr std::string_view kSuffix = ".zip";
  std::string_view stem = wanted;
  int suffix_len = 0;
  if (stem.ends_with(kSuffix)) {
    stem.remove_suffix(kSuffix.size());
    suffix_len = static_cast<int>(kSuffix.size());
  }
  std::string name = std::string(stem) + "-XXXXXX" + std::string(suffix_len > 0 ? kSuffix : "");
  int fd = mkostemps(name.data(), suffix_len, O_CLOEXEC);
  *path = name;
  return fd;
}

// Removes the archive after a failure, but only while the name still
// belongs to the file this call created.
void ArchiveFile::Remove() {
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && IsSelf(st)) unlink(path_.c_str());
}

Error ArchiveFile::OpenWriter() {
  writer_ = archive_write_new();
  if (writer_ == nullptr) return Error::New("cannot allocate a zip writer");
  if (archive_write_set_format_zip(writer_) != ARCHIVE_OK ||
      archive_write_set_options(writer_, "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(writer_, kBlockSize) != ARCHIVE_OK ||
      // No padding after the central directory.
      archive_write_set_bytes_in_last_block(writer_, 1) != ARCHIVE_OK ||
      archive_write_open2(writer_, this, nullptr, &ArchiveFile::WriteBlock, nullptr, nullptr) != ARCHIVE_OK) {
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
  file->progress_.bytes_out += static_cast<int64_t>(n);
  return static_cast<la_ssize_t>(n);
}

// The write failure that stopped the writer, or the writer's own complaint.
Error ArchiveFile::WriterError() const {
  if (!sink_err_.ok()) return sink_err_;
  const char* text = writer_ != nullptr ? archive_error_string(writer_) : nullptr;
  return Error::New(text != nullptr ? text : "zip writer failed");
}

Error ArchiveFile::AddEntry(const std::string& name, mode_t type, const struct stat& st, int64_t size) {
  struct archive_entry* entry = archive_entry_new();
  if (entry == nullptr) return Error::New("cannot allocate a zip header");
  archive_entry_copy_pathname(entry, name.c_str());
  utf8_names_ = utf8_names_ || NeedsUtf8Flag(name);
  archive_entry_set_filetype(entry, type);
  archive_entry_set_perm(entry, st.st_mode & 07777);
  archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // A known size lets the writer choose the large-file format before the
  // data; bytes past it are not taken.
  if (size >= 0) archive_entry_set_size(entry, size);
  int r = archive_write_header(writer_, entry);
  archive_entry_free(entry);
  if (r < ARCHIVE_WARN) return WriterError();
  ++progress_.entries;
  Report();
  return Error();
}

Error ArchiveFile::Write(const char* data, size_t n) {
  if (archive_write_data(writer_, data, n) < 0) return WriterError();
  progress_.bytes_in += static_cast<int64_t>(n);
  Report();
  return Error();
}

Error ArchiveFile::EndEntry() { return archive_write_finish_entry(writer_) < ARCHIVE_WARN ? WriterError() : Error(); }

Error ArchiveFile::Close() {
  Error err;
  if (writer_ != nullptr) {
    if (archive_write_close(writer_) < ARCHIVE_WARN) {
      Error cause = WriterError();
      err = Error::Wrap(fmt::format("failed to finish zip file {}: {}", path_, cause), cause);
    } else if (utf8_names_ && fd_ >= 0) {
      if (Error e = MarkUtf8Names(fd_); !e.ok()) {
        err = Error::Wrap(fmt::format("failed to finish zip file {}: {}", path_, e), e);
      }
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

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The names in the directory open at `dir_fd` (which stays open), in byte
// order.
Result<std::vector<std::string>> ReadDirNames(int dir_fd, const std::string& path) {
  int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    return Error::FromErrno("open", path, err);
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

// The rule the kernel applies to links in sticky folders: a link is
// trusted when root owns it or when its owner also owns what it points
// at, so nobody can make us read a file through a link they planted.
bool LinkOwnerTrusted(uid_t link_owner, uid_t target_owner) { return link_owner == 0 || link_owner == target_owner; }

// One item being packed: its path for messages, its entry name, and how
// to reach it (a name relative to an open directory).
struct Item {
  int dir_fd;        // AT_FDCWD for a source given by path
  std::string name;  // relative to dir_fd
  std::string path;  // the full path, for messages
  std::string rel;   // the entry name, without a directory's "/"
};

// Packs one source: its path and, for a directory, everything below it.
// Every item is opened relative to the directory being walked and without
// following links, so a tree changed under the walk cannot lead it
// elsewhere; what an item is was decided from its own status before it is
// opened, so pipes, sockets and devices are never opened. Items that
// vanish or cannot be opened are reported and skipped; only a failure to
// write the archive ends the walk.
class SourceZipper {
 public:
  SourceZipper(ArchiveFile* archive, std::vector<char>* buffer, std::string base, std::FILE* out)
      : archive_(archive), buffer_(buffer), base_(std::move(base)), out_(out) {}

  // The source is taken as the caller named it: a link there is followed
  // whoever owns it (but a link to a directory is still not descended).
  Error WalkRoot(const std::string& root);

 private:
  Error WalkEntry(const Item& item);
  Error WalkDir(int fd, const Item& item, const struct stat& st);
  Error WalkLink(const Item& item, const struct stat& link_st, bool trusted);
  Error AddRegular(const Item& item, bool follow, std::optional<uid_t> link_owner);
  Error CopyContent(int fd, const Item& item, const struct stat& st);

  Error Skip(std::string_view why, const std::string& path) const {
    PrintLine(out_, "skipping {}: {}\n", why, path);
    NotePathSkipped();
    return Error();
  }
  Error SkipUnreadable(const std::string& path, std::string_view op, int err) const {
    PrintLine(out_, "skipping entry that cannot be read: {}: {}\n", path, Error::FromErrno(op, err));
    NotePathSkipped();
    return Error();
  }

  ArchiveFile* archive_;
  std::vector<char>* buffer_;
  std::string base_;  // the parent of the source; names are relative to it
  std::FILE* out_;    // where skipped items are reported
};

constexpr char kSpecialFile[] = "special file";
constexpr char kLinkToDirectory[] = "symbolic link to a directory";
constexpr char kUntrustedLink[] = "symbolic link not owned by root or by its target's owner";

Error SourceZipper::WalkRoot(const std::string& root) {
  Result<std::string> rel = RelPath(base_, root);
  if (!rel.ok()) {
    return Error::Wrap(fmt::format("failed to get relative path for {}: {}", root, rel.err), rel.err);
  }
  Item item{AT_FDCWD, root, root, rel.value};
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return SkipUnreadable(root, "lstat", errno);
  if (S_ISLNK(st.st_mode)) return WalkLink(item, st, /*trusted=*/true);
  return WalkEntry(item);
}

// An item inside a walked directory (or a source that is not a link).
Error SourceZipper::WalkEntry(const Item& item) {
  struct stat st;
  if (fstatat(item.dir_fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return SkipUnreadable(item.path, "lstat", errno);
  }
  if (archive_->IsSelf(st)) return Error();
  if (S_ISDIR(st.st_mode)) {
    int fd = openat(item.dir_fd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return SkipUnreadable(item.path, "open", errno);
    return WalkDir(fd, item, st);
  }
  if (S_ISREG(st.st_mode)) return AddRegular(item, /*follow=*/false, std::nullopt);
  if (S_ISLNK(st.st_mode)) return WalkLink(item, st, /*trusted=*/false);
  return Skip(kSpecialFile, item.path);
}

// Depth first, a directory before its contents. Owns `fd`.
Error SourceZipper::WalkDir(int fd, const Item& item, const struct stat& st) {
  Fd dir(fd);
  Result<std::vector<std::string>> names = ReadDirNames(dir.get(), item.path);
  if (!names.ok()) {
    PrintLine(out_, "skipping entry that cannot be read: {}: {}\n", item.path, names.err);
    NotePathSkipped();
    return Error();
  }
  if (Error e = archive_->AddEntry(item.rel + "/", AE_IFDIR, st, 0); !e.ok()) {
    return Error::Wrap(fmt::format("failed to create zip entry for {}: {}", item.path, e), e);
  }
  for (const std::string& name : names.value) {
    Item child{dir.get(), name, JoinPath(item.path, name), JoinPath(item.rel, name)};
    if (Error e = WalkEntry(child); !e.ok()) return e;
  }
  return Error();
}

// A link is stored as a file with its target's content when it points at
// a regular file and is trusted (named by the caller, or passing the
// owner rule); anything else is skipped with a line.
Error SourceZipper::WalkLink(const Item& item, const struct stat& link_st, bool trusted) {
  struct stat target;
  if (fstatat(item.dir_fd, item.name.c_str(), &target, 0) != 0) {
    return SkipUnreadable(item.path, "stat", errno);
  }
  if (archive_->IsSelf(target)) return Error();
  if (S_ISDIR(target.st_mode)) return Skip(kLinkToDirectory, item.path);
  if (!S_ISREG(target.st_mode)) return Skip(kSpecialFile, item.path);
  if (trusted) return AddRegular(item, /*follow=*/true, std::nullopt);
  if (!LinkOwnerTrusted(link_st.st_uid, target.st_uid)) return Skip(kUntrustedLink, item.path);
  return AddRegular(item, /*follow=*/true, link_st.st_uid);
}

// Opens a regular file without blocking and checks what was opened: the
// item may have been swapped since its status was read. For a link,
// `link_owner` is checked against the owner of the file actually opened.
Error SourceZipper::AddRegular(const Item& item, bool follow, std::optional<uid_t> link_owner) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  int fd = openat(item.dir_fd, item.name.c_str(), flags);
  if (fd < 0) return SkipUnreadable(item.path, "open", errno);
  Fd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return SkipUnreadable(item.path, "stat", errno);
  if (archive_->IsSelf(st)) return Error();
  if (!S_ISREG(st.st_mode)) return Skip(kSpecialFile, item.path);
  if (link_owner && !LinkOwnerTrusted(*link_owner, st.st_uid)) return Skip(kUntrustedLink, item.path);
  return CopyContent(fd, item, st);
}

// Stores the open file as an entry. A file with a size is taken as it was
// when opened (a log still being written stops at that size, one that
// shrank ends early). A file that reports no size may still have content
// (procfs and sysfs files): it is read to its end, and its entry is
// started without a size unless it turns out empty.
Error SourceZipper::CopyContent(int fd, const Item& item, const struct stat& st) {
  auto read_some = [&](size_t want) -> Result<size_t> {
    for (;;) {
      ssize_t n = read(fd, buffer_->data(), want);
      if (n >= 0) return {static_cast<size_t>(n), Error()};
      if (errno != EINTR) return {0, Error::FromErrno("read", item.path, errno)};
    }
  };
  auto entry_failed = [&](Error e) {
    return Error::Wrap(fmt::format("failed to create zip entry for {}: {}", item.path, e), e);
  };
  auto write_failed = [&](Error e) {
    return Error::Wrap(fmt::format("failed to write file {} to zip: {}", item.path, e), e);
  };
  const bool sized = st.st_size > 0;
  int64_t declared = st.st_size;
  size_t first = 0;
  if (!sized) {
    Result<size_t> got = read_some(buffer_->size());
    if (!got.ok()) return write_failed(got.err);
    first = got.value;
    if (first > 0) declared = -1;
  }
  if (Error e = archive_->AddEntry(item.rel, AE_IFREG, st, declared); !e.ok()) return entry_failed(e);
  if (first > 0) {
    if (Error e = archive_->Write(buffer_->data(), first); !e.ok()) return write_failed(e);
  }
  off_t left = st.st_size;
  while (!sized ? first > 0 : left > 0) {
    size_t want = buffer_->size();
    if (sized) want = std::min(want, static_cast<size_t>(left));
    Result<size_t> got = read_some(want);
    if (!got.ok()) return write_failed(got.err);
    if (got.value == 0) break;
    if (Error e = archive_->Write(buffer_->data(), got.value); !e.ok()) return write_failed(e);
    left -= static_cast<off_t>(got.value);
  }
  if (Error e = archive_->EndEntry(); !e.ok()) return write_failed(e);
  return Error();
}

}  // namespace

Result<std::string> ZipFiles(const std::string& zip_path, const std::vector<std::string>& sources,
                             const ZipProgressFn& progress, std::FILE* out) {
  TrimHoldback holdback;
  ArchiveFile archive;
  archive.SetProgress(&progress);
  if (Error e = archive.Create(zip_path); !e.ok()) {
    // The archive is removed: only why it could not be created matters.
    archive.Close().IgnoreError();
    archive.Remove();
    return e;
  }
  std::vector<char> buffer(kBlockSize);
  Error err;
  for (const std::string& source : sources) {
    if (source.empty()) continue;
    Result<std::string> abs = AbsPath(source);
    if (!abs.ok()) {
      PrintLine(out, "failed to get absolute path for {}: {}\n", source, abs.err);
      NotePathSkipped();
      continue;
    }
    if (!IsValidPath(abs.value)) {
      PrintLine(out, "source path does not exist: {}\n", abs.value);
      NotePathSkipped();
      continue;
    }
    SourceZipper zipper(&archive, &buffer, DirName(abs.value), out);
    err = zipper.WalkRoot(abs.value);
    if (!err.ok()) break;
  }
  Error closed = archive.Close();
  if (err.ok()) err = closed;
  // A partial archive is of no use to anyone and may hold copies of files
  // its readers could not read otherwise.
  if (!err.ok()) {
    archive.Remove();
    return err;
  }
  return archive.path();
}

}  // namespace shiftpost
