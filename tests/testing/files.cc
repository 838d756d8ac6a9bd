/*
 * A temporary directory that is removed recursively on destruction, plus whole-file read and write
 * helpers that report no errors.
 */
#include "testing/files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace shiftpost::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "shiftpost-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl holds the created path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload stops a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content, std::ios::openmode mode) {
  // The caller's mode is combined with binary and out, so the default trunc replaces the file and
  // app appends to it.
  std::ofstream out(path, std::ios::binary | std::ios::out | mode);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace shiftpost::testing
