/*
 * Works on slash-separated path text. CleanPath is the core that JoinPath, DirName, AbsPath and
 * RelPath pass their results through, and Split cuts cleaned text into elements for RelPath. Only
 * AbsPath, through the working directory, and IsValidPath, through stat, consult the system.
 */
#include "common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shiftpost {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to i equal to the size takes the last element too, even an empty one after a
  // trailing slash, which the next check drops.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // "../a/../../b" gives "../../b": a ".." removes the previous element unless there is none or
    // it is itself "..", and a rooted path drops the surplus, so "/../a" gives "/a".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A path that cancels out entirely, such as "a/..", ends with no elements and cleans to ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give "" rather than the "." that CleanPath would give for empty text.
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept, so "/a" cleans "/" to "/" instead of an empty text, and "a/b" gives "a".
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[4096];
  // Longer working directories do not fit the buffer; getcwd then fails and its errno is reported.
  if (getcwd(buf, sizeof buf) == nullptr) return Error::FromErrno("getwd", errno);
  return JoinPath(buf, path);
}

Result<std::string> RelPath(std::string_view base, std::string_view target) {
  const std::string b_clean = CleanPath(base);
  const std::string t_clean = CleanPath(target);
  if (b_clean == t_clean) return ".";
  auto fail = [&] { return Result<std::string>{"", Error::Format("Rel: can't make {} relative to {}", target, base)}; };
  // front() is never read on empty text, because CleanPath always returns at least ".".
  if ((b_clean.front() == '/') != (t_clean.front() == '/')) return fail();
  // "." as a whole path has no elements; otherwise a clean path holds no
  // "." and no empty element apart from the root's.
  auto elements = [](const std::string& clean) {
    std::vector<std::string> v = Split(clean, '/');
    // A rooted path splits with a leading empty piece, and "." splits to itself; both are removed.
    std::erase_if(v, [](const std::string& s) { return s.empty() || s == "."; });
    return v;
  };
  const std::vector<std::string> b = elements(b_clean);
  const std::vector<std::string> t = elements(t_clean);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // Climbing out of a ".." of the base would need the name of the directory
  // above, which the text does not hold.
  if (common < b.size() && b[common] == "..") return fail();
  std::string out;
  // Base "/a/b/c" and target "/a/d" share one element, so two ".." come first, then "d", giving
  // "../../d".
  for (size_t k = common; k < b.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = common; k < t.size(); ++k) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? "." : out;
}

bool IsValidPath(const std::string& path) {
  struct stat st;
  // Success returns before errno is read; a failure such as a denied permission still counts as
  // valid.
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  // Split("a,,b", ',') gives "a", "", "b"; empty text gives one empty piece.
  while (true) {
    size_t j = text.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(text.substr(i));
      return out;
    }
    out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace shiftpost
