// Marks the UTF-8 names of a finished zip archive.
//
// The zip writer stores entry names as the bytes it is given and flags none
// of them as UTF-8, so readers decode non-ASCII names in a legacy code page.
// File names on a Linux host are bytes too, and usually UTF-8. After the
// archive is written, this pass sets the language-encoding flag (general
// purpose bit 11) in the central and local headers of every entry whose name
// is valid UTF-8 and not plain ASCII; other names stay bytes, unflagged.
// Only flag bits change: no offset, size or CRC moves.
//
// Called by the archiver on its own descriptor before closing it.
#ifndef SHIFTPOST_COMMON_ZIP_NAMES_H_
#define SHIFTPOST_COMMON_ZIP_NAMES_H_

#include <string_view>

#include "common/error.h"

namespace shiftpost {

// True when `name` is valid UTF-8 and not plain ASCII: the names this pass
// flags.
bool NeedsUtf8Flag(std::string_view name);

// Reads the central directory of the archive open read-write at `fd` and
// flags the UTF-8 names in place. An archive whose directory cannot be
// found or read whole is reported as an error and left as it was found
// up to that entry.
Error MarkUtf8Names(int fd);

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_ZIP_NAMES_H_
