// The number of entries a finished zip archive holds, read from its
// end-of-central-directory record, without reading the entries.
//
// push-dir asks it before uploading: an archive with no entry would replace
// a good one in the store with nothing.
#ifndef SHIFTPOST_COMMON_ZIP_COUNT_H_
#define SHIFTPOST_COMMON_ZIP_COUNT_H_

#include <cstdint>
#include <string>

#include "common/error.h"

namespace shiftpost {

// Entries in the archive at `path`. An archive too large for the classic
// record (its count field holds 0xFFFF) counts as 0xFFFF: more than none is
// all a caller needs. Fails when the file cannot be read or holds no
// end-of-central-directory record.
Result<uint64_t> ZipEntryCount(const std::string& path);

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_ZIP_COUNT_H_
