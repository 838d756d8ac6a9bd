// The debug log's text of a LogEntry must read exactly as the full protobuf
// runtime prints the same record in single-line mode. The reference printer
// works from the schema itself (its descriptor set, compiled at build time),
// fed the bytes the program would send.
#include "agent/entry_text.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace shiftpost::agent {
namespace {

namespace gp = google::protobuf;
using velt::corvane::agent::LogEntry;

// The full runtime's single-line text of the record that `entry` encodes.
class ReferencePrinter {
 public:
  // The constructor loads the descriptor set compiled from the schema into a private pool. If that
  // file cannot be read or parsed, type_ stays null, and every Print call then returns a marker
  // that EntryText can never produce, so the test fails on a mismatch rather than crashing.
  ReferencePrinter() {
    std::ifstream in(SHIFTPOST_BINARY_DIR "/proto/logs.desc", std::ios::binary);
    gp::FileDescriptorSet set;
    if (!set.ParseFromIstream(&in)) return;
    // Files are built in the order the set lists them. Any file that fails to build leaves
    // FindMessageTypeByName returning null below.
    for (const gp::FileDescriptorProto& file : set.file()) pool_.BuildFile(file);
    type_ = pool_.FindMessageTypeByName("velt.corvane.agent.LogEntry");
  }

  std::string Print(const LogEntry& entry) {
    if (type_ == nullptr) return "<schema not loaded>";
    // The record goes through its wire bytes into a dynamic message. The reference printer
    // therefore never touches the generated LogEntry class; it sees only what the schema says the
    // bytes mean.
    std::unique_ptr<gp::Message> msg(factory_.GetPrototype(type_)->New());
    if (!msg->ParseFromString(entry.SerializeAsString())) return "<does not parse>";
    gp::TextFormat::Printer printer;
    // In single-line mode every field goes on one line, each followed by a space, the last one
    // included. LooksLikeThis spells out that form.
    printer.SetSingleLineMode(true);
    std::string text;
    printer.PrintToString(*msg, &text);
    return text;
  }

 private:
  gp::DescriptorPool pool_;
  gp::DynamicMessageFactory factory_;
  const gp::Descriptor* type_ = nullptr;
};

// Every byte value from 0 to 255 appears once, so the escaping of each control, high and printable
// byte is compared.
std::string AllBytes() {
  std::string s;
  for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
  return s;
}

TEST(EntryTextTest, ReadsAsTheProtobufTextFormat) {
  struct Case {
    const char* name;
    uint64_t ts_ns;
    uint64_t seq;
    std::string entry_name;
    std::map<std::string, std::string> tags;
    std::string value;
  };
  const Case cases[] = {
      {"empty", 0, 0, "", {}, ""},
      {"batch", 999999999, 7, "", {}, "line one\nline two\n"},
      {"whole file", 0, 1, "/var/log/leapp/leapp-report.txt", {{"type", "file"}}, "report"},
      {"every byte in value, controls in name", 1, 2, "\x01\x1f\x7f", {{"t", "\x7f"}}, AllBytes()},
      {"utf-8 stays escaped", 0, 3, "jöurnal", {{"ключ", "значение"}}, "ü\n"},
      {"quotes and backslashes", 0, 4, "a\"b'c\\d", {{"q\"", "'"}}, "\\\"'"},
      {"tags in key order", 0, 5, "", {{"zeta", "1"}, {"alpha", "2"}, {"mid", ""}, {"", "empty key"}}, ""},
      {"largest numbers", UINT64_MAX, UINT64_MAX, "n", {}, "v"},
  };
  ReferencePrinter reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogEntry entry;
    entry.set_ts_ns(c.ts_ns);
    entry.set_seq(c.seq);
    entry.set_name(c.entry_name);
    // Tags go into a map field, so the order of the braces in a case does not matter to either
    // printer. The "tags in key order" case checks that both print them sorted by key.
    for (const auto& [k, v] : c.tags) (*entry.mutable_tags())[k] = v;
    entry.set_value(c.value);
    EXPECT_EQ(EntryText(entry), reference.Print(entry));
  }
}

TEST(EntryTextTest, LooksLikeThis) {
  LogEntry entry;
  entry.set_seq(3);
  entry.set_name("x");
  (*entry.mutable_tags())["k"] = "v";
  entry.set_value("a\tb\001");
  // Worked example: the tab prints as \t and byte 1 as octal \001. Each field, the last one
  // included, ends in a space.
  EXPECT_EQ(EntryText(entry), "seq: 3 name: \"x\" tags { key: \"k\" value: \"v\" } value: \"a\\tb\\001\" ");
}

}  // namespace
}  // namespace shiftpost::agent
