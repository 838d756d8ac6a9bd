// The host agent's semaphore and region made first by another local user:
// root's push-file through the built binary, in a private mount namespace,
// refuses them, ends, and leaves its record out of that user's region.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

const char kSemFile[] = "/dev/shm/sem.norix-vardin-sem-2023";
const char kRegion[] = "/dev/shm/norix-vardin-shm-2023";

// Shell commands, run as the second user with umask 0, that make the objects
// the way a user without the agent's code would: the semaphore is its file
// (a 32-byte sem_t whose first word is the count), the region a 10 MiB file
// whose used-size word is 4.
std::string SemFile(const std::string& bytes) { return std::string("printf '") + bytes + "' > " + kSemFile + " && "; }
const std::string kZeros28 = [] {
  std::string s;
  for (int i = 0; i < 28; ++i) s += "\\000";
  return s;
}();
const std::string kFreeSem = SemFile("\\001\\000\\000\\000" + kZeros28);
const std::string kHeldSem = SemFile("\\000\\000\\000\\000" + kZeros28);
const std::string kEmptySem = SemFile("");
const std::string kRegionCmd = std::string("truncate -s 10485760 ") + kRegion +
                               " && printf '\\004\\000\\000\\000' | dd of=" + kRegion + " conv=notrunc status=none && ";

class AgentObjectsTest : public ::testing::Test {
 protected:
  // Runs `script` as the second user inside the sandbox.
  void AsHostile(const std::string& script) {
    Outcome o = box_.Run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", "umask 0 && " + script + "true"});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  // push-file of a file holding `content`; a run that does not end is a
  // failure.
  Outcome PushFile(const std::string& content) {
    std::string path = box_.Path("secret.txt");
    WriteFile(path, content);
    std::unique_ptr<Process> p = box_.StartShiftpost({"push-file", "--filepath", path, "--stage", "s", "--uuid", "u"});
    p->CloseStdin();
    bool ended = WaitUntil([&] { return !p->Running(); });
    EXPECT_TRUE(ended) << "push-file hangs";
    if (!ended) return {};
    return p->Wait();
  }

  // The used-size word of the region as root sees it now.
  std::string RegionHead() {
    Outcome o = box_.Run({"sh", "-c", std::string("od -An -tu4 -N4 ") + kRegion});
    return o.out;
  }

  Sandbox box_;
};

TEST_F(AgentObjectsTest, RefusesObjectsAnotherUserMadeFirst) {
  const std::string sem_refused = std::string("Failed to get ipc sem, not the agent's [") + kSemFile +
                                  ": owned by uid 65534, neither root nor this user]\n";
  struct Case {
    const char* name;
    std::string plant;
  };
  // Before: the first ran and left root's record in the user's region, the
  // second hung for good, the third died of SIGBUS.
  const Case cases[] = {
      {"free semaphore", kFreeSem + kRegionCmd},
      {"semaphore held at 0", kHeldSem + kRegionCmd},
      {"empty semaphore file", kEmptySem + kRegionCmd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    box_.Run({"sh", "-c", std::string("rm -f ") + kSemFile + " " + kRegion});
    AsHostile(c.plant);
    Outcome run = PushFile("root's record\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, sem_refused + "push data failed, return = -7\n");
    EXPECT_THAT(run.err, HasSubstr("run err: failed to push: -1\n"));
    EXPECT_EQ(RegionHead(), "          4\n") << "the record reached the user's region";
  }
}

// The usual attack on a host whose agent starts after a user: the user's
// region is taken over by the agent (it opens it without O_EXCL), but the
// writer still sees whose it is.
TEST_F(AgentObjectsTest, RefusesARegionAnotherUserMadeBeforeTheAgent) {
  AsHostile(kRegionCmd);
  box_.StartAgent();
  Outcome run = PushFile("root's record\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("Failed to get ipc mem, not the agent's [") + kRegion +
                         ": owned by uid 65534, neither root nor this user]\n"
                         "push data failed, return = -7\n");
  EXPECT_EQ(box_.StopAgent(), 0);
  EXPECT_TRUE(EntriesFor(box_.Records(), "u").empty());
}

// What the agent makes, root-owned and open to every user's plug-ins, is
// accepted.
TEST_F(AgentObjectsTest, AcceptsTheAgentsOwnObjects) {
  box_.StartAgent();
  Outcome stat = box_.Run({"stat", "-c", "%u %a %s", kSemFile, kRegion});
  Outcome run = PushFile("root's record\n");
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("push data success\n"));
  EXPECT_EQ(box_.StopAgent(), 0);
  EXPECT_EQ(EntriesFor(box_.Records(), "u").size(), 1u) << stat.out;
}

}  // namespace
}  // namespace shiftpost::e2e
