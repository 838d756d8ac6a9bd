// The manual page and the bash completion that the build generates from the
// command table: every option of every command appears in them and in the
// help screens, the page renders without warnings, and the completion
// offers what an operator expects at each point of a command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "testing/files.h"
#include "testing/process.h"

namespace {

using ::testing::HasSubstr;
using shiftpost::cli::App;
using shiftpost::cli::Command;
using shiftpost::cli::Flag;
using shiftpost::cli::FlagKind;
using shiftpost::testing::ReadFile;
using shiftpost::testing::RunCommand;

// These files are generated by the build under the binary directory; SetUp requires both to be
// non-empty.
const char kManual[] = SHIFTPOST_BINARY_DIR "/docs/shiftpost.1";
const char kCompletion[] = SHIFTPOST_BINARY_DIR "/docs/completion/shiftpost";

// The roff form of an option name as the page sets it in bold.
std::string ManOption(const std::string& name) {
  std::string out = "\\fB";
  // The name gets two leading dashes and each '-' becomes roff's "\-", so "uuid" yields
  // "\fB\-\-uuid\fR".
  for (char c : "--" + name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out + "\\fR";
}

// The part of the page from ".SS <name>" (or ".SH <name>") to the next
// heading.
std::string ManSection(const std::string& page, const std::string& heading) {
  // The required newline keeps ".SS push\-file" from matching ".SS push\-file\-kob". A missing
  // heading gives "", which callers assert against.
  size_t at = page.find(heading + "\n");
  if (at == std::string::npos) return "";
  // "\n.S" matches both the next .SS and the next .SH. The slice stops before that newline, or
  // runs to the end of the page if there is no next heading.
  size_t end = page.find("\n.S", at + heading.size());
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// This is the same "\-" escaping without bold, used for headings, defaults and variable names.
std::string RoffMinus(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/docstestXXXXXX";
    dir_ = mkdtemp(tmpl);
    page_ = ReadFile(kManual);
    ASSERT_FALSE(page_.empty()) << kManual;
    ASSERT_FALSE(ReadFile(kCompletion).empty()) << kCompletion;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // What the completion offers for the command line `line`, the cursor at
  // its end, sorted.
  std::set<std::string> Complete(const std::string& line) {
    // The script sources the completion, sets the COMP_* variables bash sets when completing
    // interactively, calls _shiftpost, and prints COMPREPLY one entry per line.
    std::string script = dir_ + "/complete.sh";
    std::ofstream(script) << "source '" << kCompletion << "'\n"
                          << "COMP_WORDBREAKS=$'\"\\'><=;|&(:'\n"
                          << "COMP_LINE=\"$1\"; COMP_POINT=${#COMP_LINE}\n"
                          << "read -r -a COMP_WORDS <<<\"$COMP_LINE\"; COMP_CWORD=${#COMP_WORDS[@]}\n"
                          << "_shiftpost shiftpost\n"
                          << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::string quoted = "'";
    // Each embedded quote becomes '\'' (close, escaped quote, reopen), so a line holding
    // --dirpath='x reaches the script unchanged as $1.
    for (char c : line) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // Standard error is merged in, so any bash error text turns into an unexpected word and fails
    // the comparison.
    std::string out = RunCommand("bash --norc --noprofile " + script + " " + quoted + " 2>&1");
    std::set<std::string> words;
    std::istringstream in(out);
    for (std::string w; std::getline(in, w);) {
      // printf with an empty COMPREPLY prints one blank line; dropping blanks turns that into an
      // empty set.
      if (!w.empty()) words.insert(w);
    }
    return words;
  }

  std::string dir_;
  std::string page_;
  // This is the declared command table that the generated page, completion and help text are
  // checked against.
  App app_ = shiftpost::cli::NewApp();
};

TEST_F(DocsTest, EveryOptionOfEveryCommandIsInHelpManualAndCompletion) {
  ASSERT_FALSE(app_.commands.empty());
  for (const Command& c : app_.commands) {
    SCOPED_TRACE(c.name);
    std::string help = shiftpost::cli::CommandHelp(app_, c);
    std::string section = ManSection(page_, ".SS " + RoffMinus(c.name));
    ASSERT_FALSE(section.empty());
    // The completion must offer exactly the command's declared options plus --help, no more and no
    // fewer.
    std::set<std::string> expected{"--help"};
    for (const Flag& f : c.flags) {
      SCOPED_TRACE(f.name);
      expected.insert("--" + f.name);
      EXPECT_THAT(help, HasSubstr("--" + f.name));
      EXPECT_THAT(section, HasSubstr(ManOption(f.name)));
      if (f.required) {
        // This only checks that "Required." occurs somewhere in the section, not next to this
        // option.
        EXPECT_THAT(section, HasSubstr("Required."));
      }
    }
    EXPECT_EQ(Complete("shiftpost " + c.name + " --"), expected);
    EXPECT_THAT(Complete("shiftpost "), ::testing::Contains(c.name));
  }
}

TEST_F(DocsTest, EveryGlobalOptionIsInHelpManualAndCompletionWithItsDefault) {
  std::string help = shiftpost::cli::AppHelp(app_);
  std::string section = ManSection(page_, ".SH GLOBAL OPTIONS");
  std::set<std::string> expected{"--help", "--version"};
  for (const Flag& f : app_.flags) {
    SCOPED_TRACE(f.name);
    expected.insert("--" + f.name);
    EXPECT_THAT(help, HasSubstr("--" + f.name));
    EXPECT_THAT(section, HasSubstr(ManOption(f.name)));
    // Boolean options and options with an empty default are not expected to show a default.
    if (f.kind != FlagKind::kBool && !f.default_value.empty()) {
      EXPECT_THAT(section, HasSubstr("Default: \\fB" + RoffMinus(f.default_value) + "\\fR"));
    }
  }
  EXPECT_EQ(Complete("shiftpost --"), expected);
}

TEST_F(DocsTest, ManualNamesVersionSettingsVariablesAndFiles) {
  EXPECT_THAT(page_, HasSubstr(".TH SHIFTPOST 1 \"\" \"shiftpost " + app_.version + "\""));
  for (const char* heading :
       {".SH NAME", ".SH SYNOPSIS", ".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH FILES", ".SH EXAMPLES"}) {
    EXPECT_THAT(page_, HasSubstr(heading));
  }
  // Every key of the settings document's table becomes a variable.
  std::string doc = ReadFile(SHIFTPOST_SOURCE_DIR "/docs/store-settings.md");
  // The table starts at its "| Key |" header, and the two getline calls skip the header and its
  // separator row.
  std::istringstream rows(doc.substr(doc.find("| Key |")));
  std::string row;
  std::getline(rows, row);
  std::getline(rows, row);
  int keys = 0;
  // Key rows start with "| `"; the key is the text from offset 3 up to the next backtick. For
  // example, "| `ab_c` |" gives SHIFTPOST_KOB_AB_C.
  while (std::getline(rows, row) && row.rfind("| `", 0) == 0) {
    std::string key = row.substr(3, row.find('`', 3) - 3);
    std::string var = "SHIFTPOST_KOB_";
    for (char ch : key) var += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    SCOPED_TRACE(var);
    EXPECT_THAT(page_, HasSubstr(".B " + RoffMinus(var) + "\n"));
    ++keys;
  }
  // This proves the loop really matched table rows and did not stop at once.
  EXPECT_GE(keys, 3);
  // The "\-" inside entries is the page's escaped minus, matched literally.
  for (const char* file : {"/etc/shiftpost/kob.yaml", "/var/log/upgrade\\-lumo/shiftpost.log",
                           "/usr/local/vardin/var/machine.ip", "/tmp/shiftpost\\-", "SHIFTPOST_KOB_CONFIG"}) {
    EXPECT_THAT(page_, HasSubstr(file));
  }
}

TEST_F(DocsTest, ManualRendersWithoutWarnings) {
  // -ww turns on all warnings and -z discards the formatted output, so any text left here is a
  // warning.
  std::string out = RunCommand(std::string("groff -man -ww -z -Tutf8 ") + kManual + " 2>&1");
  EXPECT_EQ(out, "");
  // The -c, -b and -u options go to the terminal driver so the text has no escape codes or
  // overstrikes, and plain strings can be matched.
  std::string text = RunCommand(std::string("groff -man -Tutf8 -P-c -P-b -P-u ") + kManual + " 2>/dev/null");
  EXPECT_THAT(text, HasSubstr("--dirpath=value"));
  EXPECT_THAT(text, HasSubstr("EXIT STATUS"));
}

TEST_F(DocsTest, CompletionOffersCommandsOptionsAndPathsAtEachPoint) {
  ASSERT_EQ(mkdir((dir_ + "/bdir").c_str(), 0755), 0);
  // Fixtures: a directory, which completion shows with a trailing '/', and three files, one with
  // ':' in its name.
  for (const char* f : {"/a.log", "/b1.log", "/c:d.log"}) std::ofstream(dir_ + f) << "x";
  struct Case {
    std::string line;
    std::set<std::string> want;
  } cases[] = {
      {"shiftpost pu", {"push-dir", "push-file", "push-file-kob"}},
      // The value of a global option is not the command.
      {"shiftpost --debug-log-path /x push-f", {"push-file", "push-file-kob"}},
      {"shiftpost -execution=m --debug push-d", {"push-dir"}},
      {"shiftpost help push-file", {"push-file", "push-file-kob"}},
      {"shiftpost push-dir --dirpath=" + dir_ + "/a", {dir_ + "/a.log"}},
      {"shiftpost push-file-kob --filepath " + dir_ + "/b", {dir_ + "/b1.log", dir_ + "/bdir/"}},
      // Each item of a ';' list: bash replaces the text after the ';'.
      {"shiftpost push-dir --dirpath='" + dir_ + "/a.log;" + dir_ + "/b", {dir_ + "/b1.log", dir_ + "/bdir/"}},
      // A ':' in the name is a word break too: only what follows it.
      {"shiftpost push-file-kob --filepath='" + dir_ + "/a.log;" + dir_ + "/c:", {"d.log"}},
      {"shiftpost push-dir --uuid=", {}},
      {"shiftpost push-dir --uuid ", {}},
      {"shiftpost push-dir --uuid u --d", {"--dirpath"}},
      {"shiftpost --debug-log-path " + dir_ + "/bd", {dir_ + "/bdir/"}},
  };
  // The results must match exactly. An empty want, as for --uuid values, means nothing may be
  // offered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Complete(c.line), c.want);
  }
}

}  // namespace
