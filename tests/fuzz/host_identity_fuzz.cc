// The host-address cache record, the TCP connection table and its address
// fields on arbitrary bytes. The routines read files, so the input is handed
// to them as an anonymous in-memory file named through /proc/self/fd, or,
// for the cache (which is read only from a regular file at a name that is
// not a link), as a scratch file in a folder of its own under /tmp: no path
// of the host is read or written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/identity.h"

namespace {

using shiftpost::agent::isInternelIp;
using shiftpost::agent::isIpV4;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "host identity: %s\n", what);
    std::abort();
  }
}

class MemFile {
 public:
  explicit MemFile(std::string_view data) : fd_(memfd_create("host_identity_fuzz", MFD_CLOEXEC)) {
    Check(fd_ >= 0, "memfd_create failed");
    Check(write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "short write");
  }
  ~MemFile() { close(fd_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

bool IsDottedQuad(const std::string& ip) {
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 &&
         d < 256;
}

// One scratch file for the whole run, rewritten for every input.
class ScratchRecord {
 public:
  ScratchRecord() {
    char tmpl[] = "/tmp/host_identity_fuzz-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/machine.ip";
  }
  ~ScratchRecord() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& Write(std::string_view data) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    Check(f != nullptr, "scratch file cannot be written");
    Check(std::fwrite(data.data(), 1, data.size(), f) == data.size(), "short write");
    std::fclose(f);
    return path_;
  }

 private:
  std::string dir_, path_;
};

void CheckCacheRecord(std::string_view content) {
  static ScratchRecord record;
  shiftpost::agent::CachedIp got = shiftpost::agent::getIpFromCache(record.Write(content));
  if (content.size() <= 4096) {
    Check(got.err.message() != "failed to read cache file", "a regular file was not read");
  }
  if (!got.err.ok()) {
    Check(got.ip.empty() && got.timestamp == -1, "failed read left an address or time");
    return;
  }
  size_t comma = content.find(',');
  Check(comma != std::string_view::npos && content.find(',', comma + 1) == std::string_view::npos,
        "record without exactly one comma accepted");
  Check(content.substr(0, comma) == got.ip, "address is not the text before the comma");
  Check(isIpV4(got.ip), "accepted address is not IPv4");
  Check(got.ip.find('\0') == std::string::npos, "accepted address holds a NUL byte");
  if (got.timestamp != -1) {
    std::string_view stamp = content.substr(comma + 1);
    Check(!stamp.empty() && stamp.find_first_not_of("+-0123456789") == std::string_view::npos,
          "time stamp parsed from text that is not a decimal number");
  }
}

void CheckTcpTable(std::string_view content) {
  MemFile file(content);
  shiftpost::Result<std::string> got = shiftpost::agent::getIpFromTcp(file.path());
  if (got.ok()) {
    Check(IsDottedQuad(got.value), "address from the table is not dotted-quad");
    Check(!isInternelIp(got.value), "internal address taken from the table");
  } else {
    Check(got.value.empty(), "failed lookup returned an address");
  }
}

void CheckAddressField(const std::string& field) {
  shiftpost::agent::ParsedAddress got = shiftpost::agent::parseAddress(field);
  if (!got.err.ok()) {
    Check(got.ip.empty(), "failed parse returned an address");
    return;
  }
  size_t colon = field.find(':');
  Check(colon != std::string::npos && field.find(':', colon + 1) == std::string::npos,
        "field without exactly one colon accepted");
  Check(IsDottedQuad(got.ip), "parsed address is not dotted-quad");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckCacheRecord(input);
  CheckTcpTable(input);
  // Each white-space separated field as a table address, and the whole
  // input as one.
  size_t pos = 0;
  while (pos < input.size()) {
    size_t start = input.find_first_not_of(" \t\n", pos);
    if (start == std::string_view::npos) break;
    size_t end = input.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = input.size();
    CheckAddressField(std::string(input.substr(start, end - start)));
    pos = end;
  }
  CheckAddressField(std::string(input));
  (void)isIpV4(std::string(input));
  (void)isInternelIp(std::string(input));
  return 0;
}
