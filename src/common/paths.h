// Path helpers with the lexical rules the commands rely on: cleaning,
// joining, last element and absolute form work on text only and never touch
// the file system, except IsValidPath and AbsPath's use of the working
// directory.
#ifndef SHIFTPOST_COMMON_PATHS_H_
#define SHIFTPOST_COMMON_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace shiftpost {

// The shortest equivalent path: repeated slashes collapsed, "." elements
// removed, ".." elements resolved against what precedes them (a rooted path
// never climbs above "/"). An empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The elements joined with "/" and cleaned; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// The last element with trailing slashes ignored: "/a/b/" gives "b", "/"
// gives "/", "" gives ".".
std::string BaseName(std::string_view path);

// The path without its last element, cleaned: "/a/b" gives "/a".
std::string DirName(std::string_view path);

// The cleaned absolute form, relative paths taken against the working
// directory.
Result<std::string> AbsPath(std::string_view path);

// `target` relative to `base`, worked out on the cleaned texts. Fails when
// one is absolute and the other is not, or when the answer would have to
// climb out of a ".." of the base.
Result<std::string> RelPath(std::string_view base, std::string_view target);

// False only when the path's status cannot be read because it does not
// exist; true when it exists or its status fails for another reason.
bool IsValidPath(const std::string& path);

// `text` cut at every occurrence of `sep`, empty pieces kept.
std::vector<std::string> Split(std::string_view text, char sep);

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_PATHS_H_
