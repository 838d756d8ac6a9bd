// agent-sim: a stand-in for the host agent, for tests, the demo, the
// benchmarks and operators who want to see what shiftpost delivers.
//
// It creates the named semaphore (free) and the 10 MiB shared-memory region
// with the used-size word at 4, then drains the region on an interval: under
// the semaphore it copies every record out and resets the word to 4; outside
// the semaphore it inflates each payload, parses it as an envelope and its
// entries, and prints one JSON line per record (see README.md). On SIGTERM or
// SIGINT it drains one last time, removes both objects and exits 0.
//
// The region layout is restated here on purpose rather than shared with the
// writer, so that the simulator checks the writer instead of agreeing with it.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/logs.pb.h"
#include "agent/plugin.pb.h"

namespace {

using nlohmann::json;

constexpr int32_t kRegionSize = 10485760;
constexpr int32_t kHeaderSize = 4;
constexpr int32_t kLargestItem = 262143;

struct Options {
  std::string sem_name = "norix-vardin-sem-2023";
  std::string shm_name = "norix-vardin-shm-2023";
  long interval_ms = 100;
  bool drain = true;
  // Benchmarks: count records and payload bytes, decode nothing, print one
  // summary line at exit. Decoding every record costs more CPU than the
  // writer being measured.
  bool count_only = false;
  // Tests of a writer that meets a full region: drain only once the region
  // has less room than the largest record, and only this long after
  // noticing it (0: drain on the interval as usual).
  long lazy_drain_ms = 0;
  std::string out_path;
  std::string ready_file;
};

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--sem NAME] [--shm NAME] [--interval-ms N] [--no-drain]"
               " [--lazy-drain-ms N] [--count-only] [--out FILE] [--ready-file FILE]\n",
               argv0);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    if (a == "--sem") {
      o.sem_name = next();
    } else if (a == "--shm") {
      o.shm_name = next();
    } else if (a == "--interval-ms") {
      o.interval_ms = std::stol(next());
      if (o.interval_ms <= 0) Usage(argv[0]);
    } else if (a == "--lazy-drain-ms") {
      o.lazy_drain_ms = std::stol(next());
      if (o.lazy_drain_ms <= 0) Usage(argv[0]);
    } else if (a == "--no-drain") {
      o.drain = false;
    } else if (a == "--count-only") {
      o.count_only = true;
    } else if (a == "--out") {
      o.out_path = next();
    } else if (a == "--ready-file") {
      o.ready_file = next();
    } else {
      Usage(argv[0]);
    }
  }
  return o;
}

std::string Base64(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    int n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      uint8_t d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Field numbers of a serialised message in the order they appear on the
// wire, one per occurrence. Empty optional on malformed input.
std::optional<std::vector<int>> WireFields(const std::string& msg) {
  std::vector<int> fields;
  size_t i = 0;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i >= msg.size()) return false;
      uint8_t b = msg[i++];
      *v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (i < msg.size()) {
    uint64_t tag, v;
    if (!varint(&tag) || (tag >> 3) == 0) return std::nullopt;
    fields.push_back(int(tag >> 3));
    switch (tag & 7) {
      case 0:
        if (!varint(&v)) return std::nullopt;
        break;
      case 1:
        if (msg.size() - i < 8) return std::nullopt;
        i += 8;
        break;
      case 2:
        if (!varint(&v) || v > msg.size() - i) return std::nullopt;
        i += v;
        break;
      case 5:
        if (msg.size() - i < 4) return std::nullopt;
        i += 4;
        break;
      default: return std::nullopt;
    }
  }
  return fields;
}

std::optional<std::string> Inflate(const std::string& in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = in.size();
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!complete) return std::nullopt;
  return out;
}

json EntryJson(const std::string& bytes, const std::vector<int>& wire, std::string* error) {
  velt::corvane::agent::LogEntry e;
  if (!e.ParseFromString(bytes)) {
    *error = "data element does not parse as LogEntry";
    return nullptr;
  }
  json tags = json::object();
  for (const auto& [k, v] : e.tags()) tags[k] = v;
  bool has_ts = false;
  for (int f : wire) has_ts |= f == 1;
  return json{{"bytes_b64", Base64(bytes)},
              {"ts_ns", e.ts_ns()},
              {"has_ts_ns", has_ts},
              {"seq", e.seq()},
              {"name", e.name()},
              {"tags", tags},
              {"value_b64", Base64(e.value())},
              {"value", ValidUtf8(e.value()) ? json(e.value()) : json(nullptr)}};
}

// Everything the simulator can say about one drained record.
json RecordJson(const std::string& payload) {
  json line{{"record_len", payload.size()}, {"payload_b64", Base64(payload)}};
  auto fail = [&](const std::string& why) {
    line["error"] = why;
    return line;
  };
  auto raw = Inflate(payload);
  if (!raw) return fail("payload is not a complete zlib stream");
  auto env_wire = WireFields(*raw);
  if (!env_wire) return fail("envelope is not valid protobuf wire format");
  velt::corvane::agent::PluginData env;
  if (!env.ParseFromString(*raw)) return fail("envelope does not parse as PluginData");

  json attr = json::object();
  for (const auto& [k, v] : env.attr()) attr[k] = v;
  json data = json::array();
  json entries_wire = json::array();
  std::string error;
  for (const std::string& d : env.data()) {
    auto w = WireFields(d);
    if (!w) {
      error = "data element is not valid protobuf wire format";
      data.push_back(nullptr);
      entries_wire.push_back(nullptr);
      continue;
    }
    data.push_back(EntryJson(d, *w, &error));
    entries_wire.push_back(*w);
  }
  line["envelope"] = json{{"name", env.name()}, {"version", env.version()}, {"secret", env.secret()},
                          {"attr", attr},       {"ip", env.ip()},           {"data_type", int(env.data_type())},
                          {"data", data}};
  line["wire"] = json{{"envelope_fields", *env_wire}, {"entries_fields", entries_wire}};
  if (!error.empty()) line["error"] = error;
  return line;
}

class Agent {
 public:
  explicit Agent(Options o) : o_(std::move(o)) {}

  bool Create() {
    sem_ = sem_open(o_.sem_name.c_str(), O_CREAT | O_EXCL, 0666, 1);
    if (sem_ == SEM_FAILED && errno == EEXIST) {
      std::fprintf(stderr, "agent-sim: replacing stale semaphore %s\n", o_.sem_name.c_str());
      sem_unlink(o_.sem_name.c_str());
      sem_ = sem_open(o_.sem_name.c_str(), O_CREAT | O_EXCL, 0666, 1);
    }
    if (sem_ == SEM_FAILED) return Fail("sem_open", o_.sem_name);
    int fd = shm_open(o_.shm_name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0666);
    if (fd < 0) return Fail("shm_open", o_.shm_name);
    if (ftruncate(fd, kRegionSize) != 0) return Fail("ftruncate", o_.shm_name);
    void* p = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return Fail("mmap", o_.shm_name);
    base_ = static_cast<char*>(p);
    WriteWord(0, kHeaderSize);
    return true;
  }

  // Copies every record out under the semaphore and resets the region, then
  // decodes and prints them without holding it.
  void Drain(FILE* out) {
    std::vector<std::string> records;
    std::string corrupt;
    while (sem_wait(sem_) != 0 && errno == EINTR) {
    }
    int32_t used = ReadWord(0);
    if (used < kHeaderSize || used > kRegionSize) {
      corrupt = "used-size word out of range: " + std::to_string(used);
    } else {
      int64_t off = kHeaderSize;
      while (off < used) {
        if (used - off < 5) {
          corrupt = "truncated record at offset " + std::to_string(off);
          break;
        }
        int32_t len = ReadWord(off);
        if (len < 0 || int64_t(len) + 5 > used - off) {
          corrupt = "record length " + std::to_string(len) + " at offset " + std::to_string(off) +
                    " overruns used size " + std::to_string(used);
          break;
        }
        if (o_.count_only) {
          ++count_records_;
          count_bytes_ += len;
        } else {
          records.emplace_back(base_ + off + 4, len);
        }
        off += int64_t(len) + 5;
      }
    }
    WriteWord(0, kHeaderSize);
    sem_post(sem_);
    for (const std::string& r : records) Print(out, RecordJson(r));
    if (!corrupt.empty()) Print(out, json{{"error", corrupt}});
  }

  // True when the next record of the largest size might not fit.
  bool NearlyFull() const { return ReadWord(0) > kRegionSize - 1 - kLargestItem; }

  void PrintCounts(FILE* out) const { Print(out, json{{"records", count_records_}, {"payload_bytes", count_bytes_}}); }

  void Remove() {
    sem_close(sem_);
    sem_unlink(o_.sem_name.c_str());
    munmap(base_, kRegionSize);
    shm_unlink(o_.shm_name.c_str());
  }

 private:
  bool Fail(const char* op, const std::string& name) {
    std::fprintf(stderr, "agent-sim: %s %s: %s\n", op, name.c_str(), std::strerror(errno));
    return false;
  }
  int32_t ReadWord(int64_t off) const {
    int32_t v;
    std::memcpy(&v, base_ + off, 4);
    return v;
  }
  void WriteWord(int64_t off, int32_t v) { std::memcpy(base_ + off, &v, 4); }
  static void Print(FILE* out, const json& j) {
    std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), out);
    std::fflush(out);
  }

  Options o_;
  sem_t* sem_ = SEM_FAILED;
  char* base_ = nullptr;
  int64_t count_records_ = 0;
  int64_t count_bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  FILE* out = stdout;
  if (!o.out_path.empty()) {
    out = std::fopen(o.out_path.c_str(), "a");
    if (out == nullptr) {
      std::fprintf(stderr, "agent-sim: open %s: %s\n", o.out_path.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // Signals are taken synchronously, so a drain is never cut in half.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Agent agent(o);
  if (!agent.Create()) return 1;
  if (!o.ready_file.empty()) {
    // Written aside and renamed, so a watcher never sees a partial file.
    std::string tmp = o.ready_file + ".tmp";
    std::ofstream(tmp) << getpid() << "\n";
    std::rename(tmp.c_str(), o.ready_file.c_str());
  }

  auto span = [](long ms) { return timespec{ms / 1000, (ms % 1000) * 1000000}; };
  timespec interval = span(o.interval_ms);
  timespec look = span(10);
  timespec delay = span(o.lazy_drain_ms);
  for (;;) {
    int sig;
    if (!o.drain) {
      sig = sigwaitinfo(&stop, nullptr);
    } else if (o.lazy_drain_ms > 0) {
      sig = sigtimedwait(&stop, nullptr, &look);
      if (sig < 0) {
        if (!agent.NearlyFull()) continue;
        sig = sigtimedwait(&stop, nullptr, &delay);
      }
    } else {
      sig = sigtimedwait(&stop, nullptr, &interval);
    }
    if (sig == SIGTERM || sig == SIGINT) break;
    if (o.drain) agent.Drain(out);
  }
  agent.Drain(out);
  if (o.count_only) agent.PrintCounts(out);
  agent.Remove();
  if (out != stdout) std::fclose(out);
  return 0;
}
