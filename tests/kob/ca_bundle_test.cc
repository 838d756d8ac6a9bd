// Which CA bundle TLS trusts when the settings name none: SSL_CERT_FILE
// first, then the first readable bundle of the families' paths; what is not
// a file is passed over.
#include "kob/ca_bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace shiftpost::kob {
namespace {

namespace fs = std::filesystem;

class CaBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "shiftpost-ca-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/first.crt") << "pem";
    std::ofstream(dir_ + "/second.crt") << "pem";
    fs::create_directory(dir_ + "/a-directory");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(CaBundleTest, PicksTheEnvironmentThenTheFirstReadableBundle) {
  struct Case {
    const char* name;
    const char* env;
    std::vector<std::string> candidates;
    std::string want;
  };
  const Case cases[] = {
      {"environment first, even when missing", "/nowhere/ca.pem", {P("first.crt")}, "/nowhere/ca.pem"},
      {"empty environment counts as unset", "", {P("first.crt")}, P("first.crt")},
      {"first present in order", nullptr, {P("missing.crt"), P("second.crt"), P("first.crt")}, P("second.crt")},
      {"a directory is no bundle", nullptr, {P("a-directory"), P("first.crt")}, P("first.crt")},
      {"none found", nullptr, {P("missing.crt")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindCaBundle(c.env, c.candidates), c.want);
  }
}

}  // namespace
}  // namespace shiftpost::kob
