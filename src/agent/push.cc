#include "agent/push.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <libdeflate.h>

#include <cstdio>
#include <limits>
#include <memory>

#include "common/utf8.h"

namespace shiftpost::agent {

namespace {

namespace pb = velt::corvane::agent;

constexpr int kZlibLevel = 6;

// Map entries go out in key order, so the same record always gives the same
// bytes (the receiver does not care; tests and the debug log do).
template <typename Message>
std::string SerializeDeterministic(const Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

bool MapIsValidUtf8(const google::protobuf::Map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) {
    if (!IsValidUtf8(k) || !IsValidUtf8(v)) return false;
  }
  return true;
}

void RepairMap(google::protobuf::Map<std::string, std::string>* m) {
  google::protobuf::Map<std::string, std::string> fixed;
  for (const auto& [k, v] : *m) fixed[ToValidUtf8(k)] = ToValidUtf8(v);
  m->swap(fixed);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread: allocating one costs more than compressing a
// typical batch.
libdeflate_compressor* ThreadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kZlibLevel));
  return c.get();
}

}  // namespace

Result<std::string> zlibCompress(std::string_view raw) {
  libdeflate_compressor* c = ThreadCompressor();
  std::string out;
  out.resize(libdeflate_zlib_compress_bound(c, raw.size()));
  size_t n = libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

std::string SerializeEntry(const pb::LogEntry& entry) {
  if (IsValidUtf8(entry.name()) && MapIsValidUtf8(entry.tags())) {
    return SerializeDeterministic(entry);
  }
  pb::LogEntry fixed = entry;
  fixed.set_name(ToValidUtf8(entry.name()));
  RepairMap(fixed.mutable_tags());
  return SerializeDeterministic(fixed);
}

namespace {

// The encoder refuses messages of 2 GiB or more (and would leave a partial
// or empty encoding behind); such a record is far past what the region
// takes anyway.
bool TooLargeToEncode(const google::protobuf::MessageLite& m) {
  return m.ByteSizeLong() > static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

int32_t PushFailed(const VardinTarget& target, int32_t rc) {
  Print(target.output.out, "push data failed, return = {}\n", rc);
  return rc;
}

int32_t PushEnvelope(const VardinTarget& target, const pb::PluginData& data) {
  if (TooLargeToEncode(data)) return PushFailed(target, kPushTooLarge);
  std::string raw = SerializeDeterministic(data);
  Result<std::string> packed = zlibCompress(raw);
  const std::string& bytes = packed.value;
  // A compressed envelope never comes near 2 GiB (the writer refuses more
  // than 256 KiB), but the length must not wrap on its way to 32 bits.
  int32_t len = bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())
                    ? std::numeric_limits<int32_t>::max()
                    : static_cast<int32_t>(bytes.size());
  int32_t rc = PushVardinDataWaiting(target.sem_name.c_str(), target.shm_name.c_str(), bytes.data(), len,
                                     target.full_wait, target.output);
  if (rc != 0) return PushFailed(target, rc);
  Print(target.output.out, "push data success\n");
  return 0;
}

pb::PluginData Envelope(const VardinTarget& target, const std::string& name, const std::string& version,
                        const std::string& secret, std::map<std::string, std::string>* attr,
                        const std::vector<pb::LogEntry>& entries) {
  IpAndUUID id = getIpAndUUID(target.identity);
  // The serial comes from firmware and may hold any bytes; the address is
  // always text.
  (*attr)["ip"] = id.ip;
  (*attr)["uuid"] = ToValidUtf8(id.uuid);

  pb::PluginData env;
  env.set_name(ToValidUtf8(name));
  env.set_version(ToValidUtf8(version));
  env.set_secret(ToValidUtf8(secret));
  auto& env_attr = *env.mutable_attr();
  for (const auto& [k, v] : *attr) env_attr[ToValidUtf8(k)] = ToValidUtf8(v);
  env.set_ip(id.ip);
  env.set_data_type(pb::CVLogsType);
  for (const pb::LogEntry& e : entries) env.add_data(SerializeEntry(e));
  return env;
}

}  // namespace

int pushToVardin(const VardinTarget& target, const pb::PluginData& data) {
  return PushEnvelope(target, data) == 0 ? 0 : -1;
}

int pushToVardin(const pb::PluginData& data) { return pushToVardin(VardinTarget{}, data); }

int32_t PushLogsDataCode(const VardinTarget& target, const std::string& name, const std::string& version,
                         const std::string& secret, std::map<std::string, std::string>* attr,
                         const std::vector<pb::LogEntry>& entries) {
  for (const pb::LogEntry& e : entries) {
    if (TooLargeToEncode(e)) return PushFailed(target, kPushTooLarge);
  }
  return PushEnvelope(target, Envelope(target, name, version, secret, attr, entries));
}

int PushLogsData(const VardinTarget& target, const std::string& name, const std::string& version,
                 const std::string& secret, std::map<std::string, std::string>* attr,
                 const std::vector<pb::LogEntry>& entries) {
  return PushLogsDataCode(target, name, version, secret, attr, entries) == 0 ? 0 : -1;
}

int PushLogsData(const std::string& name, const std::string& version, const std::string& secret,
                 std::map<std::string, std::string>* attr, const std::vector<pb::LogEntry>& entries) {
  return PushLogsData(VardinTarget{}, name, version, secret, attr, entries);
}

}  // namespace shiftpost::agent
