// docgen man SETTINGS_DOC OUT | docgen bash-completion OUT
// Writes the manual page or the bash completion of the program's command
// table; the build runs it, see CMakeLists.txt.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/commands.h"
#include "tools/docgen/render.h"

namespace {

// Reads the whole file byte for byte into *out; returns false only when it cannot be opened,
// leaving *out untouched.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Creates or truncates the file; closing before the stream check makes a failed final flush return
// false.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

int Usage() {
  std::fputs("usage: docgen man SETTINGS_DOC OUT | docgen bash-completion OUT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace shiftpost;
  // Both forms need at least a kind and an output path.
  if (argc < 3) return Usage();
  const std::string what = argv[1];
  cli::App app = cli::NewApp();
  std::string text;
  std::string out;
  // "man" needs exactly the settings document and the output: "docgen man doc.md" (argc 3) falls
  // through to Usage.
  if (what == "man" && argc == 4) {
    std::string doc;
    if (!ReadFile(argv[2], &doc)) {
      std::fprintf(stderr, "docgen: cannot read %s\n", argv[2]);
      return 1;
    }
    std::vector<docgen::SettingKey> keys = docgen::ParseSettingKeys(doc);
    // A document without a "| Key |" table gives no keys, so stop rather than write a page with no
    // settings variables.
    if (keys.empty()) {
      std::fprintf(stderr, "docgen: no key table in %s\n", argv[2]);
      return 1;
    }
    text = docgen::ManualPage(app, keys);
    out = argv[3];
  } else if (what == "bash-completion" && argc == 3) {
    text = docgen::BashCompletion(app);
    out = argv[2];
  } else {
    return Usage();
  }
  if (!WriteFile(out, text)) {
    std::fprintf(stderr, "docgen: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
