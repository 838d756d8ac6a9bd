// Packs files and directory trees into one zip archive; push-dir calls it
// before uploading the archive.
//
// Entries are named relative to the parent of each source's absolute path
// (the source /var/log/leapp gives leapp/, leapp/a.log, ...), directories
// stored empty, everything else deflated. Trees are walked depth first in
// byte order of names, without following symbolic links; a link met in a
// tree is stored as a regular file with its target's content. The archive
// itself is never packed, even when a source tree holds it.
//
// Per-source problems (a path that does not exist or cannot be made
// absolute) are printed on standard output and skipped. Any failure inside
// a walk, and any failure to finish or close the archive, is returned: a
// successful return means the archive on disk is complete.
//
// Owns nothing after it returns; separate calls with different archive
// paths may run on different threads.
#ifndef SHIFTPOST_COMMON_ZIP_H_
#define SHIFTPOST_COMMON_ZIP_H_

#include <string>
#include <vector>

#include "common/error.h"

namespace shiftpost {

// Writes the archive `zip_path` from `sources` (empty strings skipped).
//
// `zip_path` lives in a shared directory under a predictable name, so it is
// created without following a symbolic link planted there, and an existing
// file is only reused (emptied) when it is a regular file of this user with
// no other link; anything else fails with "failed to create zip file ...".
Error ZipFiles(const std::string& zip_path, const std::vector<std::string>& sources);

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_ZIP_H_
