// The rules of the two upload commands, run in this process against the
// local object store: the setup value gives each run its own archive
// folder, host address cache, settings, clock and output streams, so
// nothing of the host's is read or written.
#include "logship/push_kob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/local_store.h"
#include "testing/memory_stream.h"

namespace shiftpost::logship {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::CapturedOutput;
using testing::kStoreBucket;
using testing::kStoreSecretId;
using testing::kStoreSecretKey;
using testing::LocalStore;
using testing::TempDir;
using json = nlohmann::json;

constexpr int64_t kNow = 1700000000;
const char kHostIp[] = "10.20.30.40";
const char kUuid[] = "task-7";
const char kPrefix[] = "/os-migration/upgrade-logs/task-7/10.20.30.40/";

std::vector<std::string> StoredKeys(const LocalStore& store) {
  std::vector<std::string> keys;
  for (const json& o : store.Objects()) keys.push_back(o.at("key"));
  return keys;
}

class PushKobSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "archives");
    setup_.archive_dir = dir_ / "archives";
    setup_.identity.cache_file = dir_ / "machine.ip";
    setup_.identity.serial_file = dir_ / "serial";
    setup_.identity.tcp_table = dir_ / "tcp";
    ASSERT_TRUE(agent::writeIpToCache(setup_.identity.cache_file, kHostIp, kNow).ok());
    // clang-format off
    env_ = {
        {store::kKobConfigEnv, dir_ / "no-such-settings.yaml"},
        {store::KobEnvName("bucket_name"), kStoreBucket},
        {store::KobEnvName("secret_id"), kStoreSecretId},
        {store::KobEnvName("secret_key"), kStoreSecretKey},
        {store::KobEnvName("endpoint"), store_.endpoint()},
    };
    setup_.settings = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    setup_.now = [] { return kNow; };
    setup_.output = output_.streams();
  }

  std::string In(const std::string& name) const { return dir_ / ("in/" + name); }
  void Put(const std::string& name, const std::string& content) const {
    fs::create_directories(fs::path(In(name)).parent_path());
    testing::WriteFile(In(name), content);
  }

  Error PushFiles(const std::string& filepath) {
    return pushFilesKob(NewLogWorker("", "", "", kUuid, "", "", ""), filepath, setup_);
  }
  Error PushDirs(const std::string& dirpath) {
    return pushDirs(NewLogWorker("", "", "", kUuid, "", "", ""), dirpath, setup_);
  }
  std::vector<std::string> Archives() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(setup_.archive_dir)) names.push_back(e.path().filename());
    return names;
  }

  LocalStore store_;
  TempDir dir_;
  std::map<std::string, std::string> env_;
  CapturedOutput output_;
  PushKobSetup setup_;
};

// Each path that is not an uploadable file gets its line and is passed
// over; empty elements are no paths at all. Keys are the prefix and the
// file's last name, printed in the order given.
TEST_F(PushKobSetupTest, PushFilesKobSkipsWhatItCannotUploadAndKeysTheRest) {
  Put("a.log", "alpha");
  Put("b.log", "beta");
  Put("secret", "root's");
  fs::create_directories(In("sub"));
  ASSERT_EQ(mkfifo(In("fifo").c_str(), 0600), 0);
  fs::create_symlink(In("secret"), In("untrusted.log"));
  ASSERT_EQ(lchown(In("untrusted.log").c_str(), 65534, 65534), 0);
  fs::create_symlink(In("b.log"), In("trusted.log"));
  const std::string filepath = In("a.log") + ";;" + In("missing.log") + ";" + In("sub") + ";" + In("fifo") +
                               ";" + In("a.log/below") + ";" + In("untrusted.log") + ";" + In("trusted.log");

  ASSERT_TRUE(PushFiles(filepath).ok());

  EXPECT_EQ(output_.out.Text(),
            "push files: " + filepath + "\n" + kPrefix + "a.log\n" + "file does not exist " + In("missing.log") +
                "\n" + "file is a directory " + In("sub") + "\n" + "file is not a regular file " + In("fifo") +
                "\n" + "file stat err stat " + In("a.log/below") + ": Not a directory " + In("a.log/below") +
                "\n" + "file is a symbolic link not owned by root or by its target's owner " +
                In("untrusted.log") + "\n" + kPrefix + "trusted.log\n" + "kob_upload_uri: " + kPrefix + "\n");
  EXPECT_EQ(output_.err.Text(), "");
  EXPECT_THAT(StoredKeys(store_), ElementsAre(std::string(kPrefix) + "a.log", std::string(kPrefix) + "trusted.log"));
}

// The first failed upload ends the run: what came before stays stored,
// what comes after is never looked at, and no prefix line is printed.
TEST_F(PushKobSetupTest, PushFilesKobStopsAtTheFirstFailedUpload) {
  Put("1.log", "one");
  Put("2.log", "two");
  Put("3.log", "three");
  store_.SetFaults(json::parse(R"([{"method": "PUT", "path_re": "2\\.log", "action": "status", "status": 403}])"));

  Error err = PushFiles(In("1.log") + ";" + In("2.log") + ";" + In("3.log") + ";" + In("missing.log"));

  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), StartsWith("failed to upload file: kob update rsp: "));
  EXPECT_THAT(err.message(), HasSubstr("403"));
  EXPECT_EQ(output_.out.Text(), "push files: " + In("1.log") + ";" + In("2.log") + ";" + In("3.log") + ";" +
                                    In("missing.log") + "\n" + kPrefix + "1.log\n");
  EXPECT_THAT(StoredKeys(store_), ElementsAre(std::string(kPrefix) + "1.log"));
}

// The archive is named after the setup's clock in the setup's folder, left
// there, and stored under the fixed object name.
TEST_F(PushKobSetupTest, PushDirsStoresTheArchiveUnderTheFixedName) {
  Put("leapp/a.log", "alpha\n");
  Put("hosts", "127.0.0.1 localhost\n");
  const std::string dirpath = In("leapp") + ";" + In("missing") + ";" + In("hosts");

  ASSERT_TRUE(PushDirs(dirpath).ok());

  EXPECT_EQ(output_.out.Text(), "push dirs: " + dirpath + "\n" + "source path does not exist: " + In("missing") +
                                    "\n" + "kob_upload_uri: " + kPrefix + "\n");
  EXPECT_EQ(output_.err.Text(), "");
  EXPECT_THAT(Archives(), ElementsAre("shiftpost-1700000000.zip"));
  json objects = store_.Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("key"), std::string(kPrefix) + "shiftpost.zip");
  EXPECT_EQ(objects[0].at("size"), fs::file_size(fs::path(setup_.archive_dir) / "shiftpost-1700000000.zip"));
}

// An archive without entries would replace what an earlier run stored under
// the same key: it is removed, and the store never hears of it.
TEST_F(PushKobSetupTest, PushDirsRefusesAnEmptyArchive) {
  fs::create_directories(In("empty"));
  ASSERT_EQ(mkfifo(In("empty/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string dirpath;
    std::string skipped;  // the lines between the first and nothing else
  } cases[] = {
      {"no source exists", In("gone") + ";", "source path does not exist: " + In("gone") + "\n"},
      {"nothing in them can be archived", In("empty/fifo"), "skipping special file: " + In("empty/fifo") + "\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedOutput output;
    setup_.output = output.streams();
    Error err = PushDirs(c.dirpath);
    EXPECT_EQ(err.ok() ? "" : err.message(),
              "nothing to upload: none of the source paths exist or hold anything to archive");
    EXPECT_EQ(output.out.Text(), "push dirs: " + c.dirpath + "\n" + c.skipped);
    EXPECT_THAT(Archives(), IsEmpty());
  }
  EXPECT_THAT(store_.Requests(), IsEmpty());
}

// The settings come from the setup's lookup only: without a secret key
// there, no client is made and nothing is sent, whatever the process
// environment holds.
TEST_F(PushKobSetupTest, SettingsComeFromTheLookup) {
  Put("a.log", "alpha");
  env_.erase(store::KobEnvName("secret_key"));

  Error err = PushFiles(In("a.log"));

  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.message(), HasSubstr(store::KobEnvName("secret_key")));
  EXPECT_EQ(output_.out.Text(), "push files: " + In("a.log") + "\n");
  EXPECT_THAT(store_.Requests(), IsEmpty());
}

}  // namespace
}  // namespace shiftpost::logship
