// Packs files and directory trees into one zip archive; push-dir calls it
// before uploading the archive.
//
// Entries are named relative to the parent of each source's absolute path
// (the source /var/log/leapp gives leapp/, leapp/a.log, ...), directories
// stored empty, everything else deflated. Trees are walked depth first in
// byte order of names, each item opened relative to its directory without
// following links, and only regular files are ever opened. A link to a
// regular file is stored as a file with its target's content when the
// caller named it as a source, or, inside a tree, when root or the
// target's owner owns the link; other links, links to directories, pipes,
// sockets and devices are skipped with a "skipping ..." line. The archive
// itself is never packed, even when a source tree holds it.
//
// Per-source problems (a path that does not exist or cannot be made
// absolute) and items of a live tree that vanish or cannot be opened or
// listed are printed on standard output (or the stream the caller passes)
// and skipped. A failure to write the archive, to read an opened file, or
// to finish or close the archive is returned and the partial archive
// removed: a successful return means the archive on disk is complete.
//
// Owns nothing after it returns; separate calls with different archive
// paths may run on different threads.
#ifndef SHIFTPOST_COMMON_ZIP_H_
#define SHIFTPOST_COMMON_ZIP_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace shiftpost {

// Writes a new archive from `sources` (empty strings skipped) and returns
// its path.
//
// `zip_path` lives in a shared directory under a predictable name, so the
// archive is always created new (never through a link, never reusing a
// file), with mode 0600: at `zip_path` when that name is free, otherwise
// at a fresh unpredictable name in the same directory
// ("<name without .zip>-XXXXXX.zip"). A directory where nothing can be
// created fails with "failed to create zip file ...".
//
// `progress`, when set, hears what has been done so far after each entry
// is started and after each block is packed, on the calling thread.
// The lines about skipped sources and items go to `out`, each flushed as
// it is written.
struct ZipProgress {
  int64_t entries = 0;    // entries started, directories included
  int64_t bytes_in = 0;   // bytes read from the sources
  int64_t bytes_out = 0;  // bytes of the archive written
};
using ZipProgressFn = std::function<void(const ZipProgress&)>;
Result<std::string> ZipFiles(const std::string& zip_path, const std::vector<std::string>& sources,
                             const ZipProgressFn& progress = nullptr, std::FILE* out = stdout);

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_ZIP_H_
