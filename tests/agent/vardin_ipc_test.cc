// The shared-memory region writer against semaphore/region pairs made by the
// test under private names (and, for the fixed names, in a private /dev/shm).
#include "agent/ipc/vardin_ipc.h"

#include <dirent.h>

#include <climits>
#include <functional>
#include <string>

#include "agent_test_util.h"
#include "testing/memory_stream.h"

namespace shiftpost::agent {
namespace {

using testing::ChildResult;
using testing::kRegionBytes;
using testing::RunInChild;
using testing::TestRegion;

// One writer call, its lines read back from the streams it was given.
ChildResult Push(const TestRegion& r, const std::string& payload, int32_t len) {
  testing::CapturedOutput output;
  int32_t rc = PushVardinData(r.sem_name().c_str(), r.shm_name().c_str(), payload.data(), len, output.streams());
  return {-rc, output.out.Text(), output.err.Text()};
}
ChildResult Push(const TestRegion& r, const std::string& payload) {
  return Push(r, payload, static_cast<int32_t>(payload.size()));
}

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

std::string SuccessLine(int32_t used, int32_t len) {
  return "push data succeed, used_size=" + std::to_string(used) + ", json data size=" + std::to_string(len) +
         ", item size=" + std::to_string(len + 5) + "\n";
}

TEST(RegionWriterTest, AppendsRecordAndLeavesReservedByteAlone) {
  TestRegion r;
  std::memset(r.base() + 4, 0xAB, 4096);
  std::string payload = Pattern(100, 'a');

  ChildResult res = Push(r, payload);

  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.out, SuccessLine(4 + 105, 100));
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(r.Word(0), 109);
  EXPECT_EQ(r.Word(4), 100);
  EXPECT_EQ(r.Bytes(8, 100), payload);
  EXPECT_EQ(static_cast<uint8_t>(r.base()[108]), 0xAB) << "reserved byte was written";
  EXPECT_EQ(static_cast<uint8_t>(r.base()[109]), 0xAB);
  EXPECT_EQ(r.SemValue(), 1);
}

TEST(RegionWriterTest, ConsecutiveAppendsFollowEachOther) {
  TestRegion r;
  std::string first = Pattern(37, 'x'), second = Pattern(3, 'y');

  ASSERT_EQ(Push(r, first).code, 0);
  ChildResult res = Push(r, second);

  EXPECT_EQ(res.out, SuccessLine(4 + 42 + 8, 3));
  EXPECT_EQ(r.Word(4), 37);
  EXPECT_EQ(r.Word(4 + 42), 3) << "second length word must sit len+5 after the first";
  EXPECT_EQ(r.Bytes(4 + 42 + 4, 3), second);
  EXPECT_EQ(r.Word(0), 4 + 42 + 8);
}

TEST(RegionWriterTest, ZeroLengthPayloadIsAFiveByteRecord) {
  TestRegion r;
  ChildResult res = RunInChild([&] { return -PushVardinData(r.sem_name().c_str(), r.shm_name().c_str(), nullptr, 0); });
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(res.out, SuccessLine(9, 0));
  EXPECT_EQ(r.Word(0), 9);
  EXPECT_EQ(r.Word(4), 0);
}

TEST(RegionWriterTest, ItemSizeLimit) {
  TestRegion r;
  std::string largest = Pattern(262138, 'p');

  ChildResult ok = Push(r, largest);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(r.Word(0), 4 + 262143);
  EXPECT_EQ(r.Bytes(8, 262138), largest);

  std::string before = r.Snapshot();
  ChildResult refused = Push(r, Pattern(262139, 'q'));
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.out, "err, push data limit length exceeded [262143]\n");
  EXPECT_TRUE(r.Snapshot() == before) << "a refused item changed the region";
  EXPECT_EQ(r.SemValue(), 1);
}

// Region fullness is judged on used + item size against 10485759 with the
// used-size word set by the test.
TEST(RegionWriterTest, RegionFullBoundary) {
  struct Case {
    const char* name;
    int32_t used;
    int32_t len;
    int32_t code;
  };
  const Case cases[] = {
      {"ends one byte before the region end", 10485759 - 1005, 1000, 0},
      {"ends exactly at the region end", 10485760 - 1005, 1000, -4},
      {"empty record at the last byte", 10485754, 0, 0},
      {"empty record one past", 10485755, 0, -4},
      {"used word at the region size", 10485760, 0, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRegion r;
    r.SetWord(0, c.used);
    std::string before = r.Snapshot();
    ChildResult res = Push(r, Pattern(c.len, 'z'));
    EXPECT_EQ(-res.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(r.Word(0), c.used + c.len + 5);
      EXPECT_EQ(r.Word(c.used), c.len);
    } else {
      EXPECT_EQ(res.out, "Failed to push data, mem used limit [10485760]\n");
      EXPECT_TRUE(r.Snapshot() == before);
    }
    EXPECT_EQ(r.SemValue(), 1) << "semaphore not released";
  }
}

// A used-size word the host agent would never leave must not steer a write
// outside the region, nor a negative length a copy.
TEST(RegionWriterTest, RefusesCorruptUsedWordAndBadLength) {
  struct Case {
    const char* name;
    int32_t used;
    int32_t len;
    int32_t code;
    std::string out;
  };
  const std::string bad_len = "err, push data invalid length [";
  const std::string bad_used = "Failed to push data, mem used size invalid [";
  // clang-format off
  const Case cases[] = {
      {"used word zero", 0, 10, kPushCorruptRegion, bad_used + "0]\n"},
      {"used word inside itself", 3, 10, kPushCorruptRegion, bad_used + "3]\n"},
      {"used word negative", -1, 10, kPushCorruptRegion, bad_used + "-1]\n"},
      {"used word most negative", INT32_MIN, 10, kPushCorruptRegion,
       bad_used + std::to_string(INT32_MIN) + "]\n"},
      {"used word beyond the region", kRegionBytes + 1, 0, kPushCorruptRegion,
       bad_used + "10485761]\n"},
      {"used word huge", INT32_MAX, 10, kPushCorruptRegion,
       bad_used + std::to_string(INT32_MAX) + "]\n"},
      {"negative length", 4, -1, kPushBadLength, bad_len + "-1]\n"},
      {"most negative length", 4, INT32_MIN, kPushBadLength,
       bad_len + std::to_string(INT32_MIN) + "]\n"},
      {"length whose item size would wrap", 4, INT32_MAX, kPushTooLarge,
       "err, push data limit length exceeded [262143]\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRegion r;
    r.SetWord(0, c.used);
    std::string before = r.Snapshot();
    ChildResult res = Push(r, Pattern(16, 'c'), c.len);
    EXPECT_EQ(-res.code, c.code);
    EXPECT_EQ(res.out, c.out);
    EXPECT_TRUE(r.Snapshot() == before);
    EXPECT_EQ(r.SemValue(), 1);
  }
}

TEST(RegionWriterTest, MissingSemaphoreFailsBeforeOpeningTheRegion) {
  TestRegion r(/*with_sem=*/false, /*with_shm=*/false);
  r.CreateShm(4096);

  ChildResult res = Push(r, "abc");

  EXPECT_EQ(-res.code, kPushNoSem);
  EXPECT_EQ(res.err, "Failed to get semaphore\n");
  EXPECT_EQ(res.out, "Failed to get ipc sem id 0\n");
  EXPECT_EQ(r.ShmSize(), 4096) << "the region was opened and resized";
}

TEST(RegionWriterTest, MissingRegion) {
  TestRegion r(/*with_sem=*/true, /*with_shm=*/false);

  ChildResult res = Push(r, "abc");

  EXPECT_EQ(-res.code, kPushNoShm);
  EXPECT_EQ(res.err, "Failed to get shmget " + r.shm_name() + "\n");
  EXPECT_EQ(res.out, "Failed to get ipc mem\n");
  EXPECT_EQ(r.SemValue(), 1);
}

// The rule on its own, with made-up file facts (the tests below run as root,
// so the mode part shows there only with another effective uid).
TEST(AgentObjectRuleTest, AcceptsWhatTheAgentMakesOnly) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    nlink_t links;
    off_t size;
    AgentObject kind;
    std::string problem;
  };
  const off_t sem_size = sizeof(sem_t);
  // clang-format off
  const Case cases[] = {
      {"root region 0600", S_IFREG | 0600, 0, 1, kRegionBytes, AgentObject::kRegion, ""},
      {"root region 0666, as plug-ins of any user need it", S_IFREG | 0666, 0, 1, kRegionBytes,
       AgentObject::kRegion, ""},
      {"root semaphore file", S_IFREG | 0644, 0, 1, sem_size, AgentObject::kSemaphoreFile, ""},
      {"larger semaphore file", S_IFREG | 0600, 0, 1, 4096, AgentObject::kSemaphoreFile, ""},
      {"directory", S_IFDIR | 0700, 0, 1, kRegionBytes, AgentObject::kRegion,
       "not a regular file"},
      {"FIFO", S_IFIFO | 0600, 0, 1, 0, AgentObject::kSemaphoreFile, "not a regular file"},
      {"another user's", S_IFREG | 0600, 65534, 1, kRegionBytes, AgentObject::kRegion,
       "owned by uid 65534, neither root nor this user"},
      {"two links", S_IFREG | 0600, 0, 2, kRegionBytes, AgentObject::kRegion, "2 links"},
      {"region one byte short", S_IFREG | 0600, 0, 1, kRegionBytes - 1, AgentObject::kRegion,
       "not 10485760 bytes"},
      {"region one byte long", S_IFREG | 0600, 0, 1, kRegionBytes + 1, AgentObject::kRegion,
       "not 10485760 bytes"},
      {"empty semaphore file", S_IFREG | 0600, 0, 1, 0, AgentObject::kSemaphoreFile,
       "smaller than a semaphore (" + std::to_string(sem_size) + " bytes)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    st.st_nlink = c.links;
    st.st_size = c.size;
    EXPECT_EQ(AgentObjectProblem(st, c.kind), c.problem);
  }
}

std::string RegionRefusal(const TestRegion& r, const std::string& why) {
  return "Failed to get ipc mem, not the agent's [/dev/shm/" + r.shm_name() + ": " + why + "]\n";
}
std::string SemRefusal(const TestRegion& r, const std::string& why) {
  return "Failed to get ipc sem, not the agent's [" + SemaphoreFilePath(r.sem_name().c_str()) + ": " + why + "]\n";
}

// Objects another user could have made first, or not the agent's shape: the
// writer refuses them before locking, and leaves them as they were.
TEST(RegionWriterTest, RefusesObjectsThatAreNotTheAgents) {
  struct Case {
    const char* name;
    std::function<void(TestRegion&)> spoil;
    std::function<std::string(const TestRegion&)> line;
  };
  const std::string shm_dir = "/dev/shm/";
  // clang-format off
  const Case cases[] = {
      {"region of another user",
       [&](TestRegion& r) { ASSERT_EQ(chown((shm_dir + r.shm_name()).c_str(), 65534, 65534), 0); },
       [](const TestRegion& r) {
         return RegionRefusal(r, "owned by uid 65534, neither root nor this user");
       }},
      {"region with a second link",
       [&](TestRegion& r) {
         ASSERT_EQ(link((shm_dir + r.shm_name()).c_str(), (shm_dir + r.shm_name() + "-2").c_str()), 0);
       },
       [](const TestRegion& r) { return RegionRefusal(r, "2 links"); }},
      {"semaphore file of another user",
       [](TestRegion& r) {
         ASSERT_EQ(chown(SemaphoreFilePath(r.sem_name().c_str()).c_str(), 65534, 65534), 0);
       },
       [](const TestRegion& r) {
         return SemRefusal(r, "owned by uid 65534, neither root nor this user");
       }},
      {"semaphore file with a second link",
       [](TestRegion& r) {
         std::string f = SemaphoreFilePath(r.sem_name().c_str());
         ASSERT_EQ(link(f.c_str(), (f + "-2").c_str()), 0);
       },
       [](const TestRegion& r) { return SemRefusal(r, "2 links"); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRegion r;
    c.spoil(r);
    std::string before = r.Snapshot();
    ChildResult res = Push(r, "abc");
    EXPECT_EQ(-res.code, kPushNotAgentObject);
    EXPECT_EQ(res.out, c.line(r));
    EXPECT_EQ(res.err, "");
    EXPECT_TRUE(r.Snapshot() == before) << "a refused region was written";
    EXPECT_EQ(r.SemValue(), 1);
    unlink((shm_dir + r.shm_name() + "-2").c_str());
    unlink((SemaphoreFilePath(r.sem_name().c_str()) + "-2").c_str());
  }
}

// The agent makes its region at full size; a smaller one is someone else's
// and is refused rather than resized.
TEST(RegionWriterTest, RefusesASmallRegionAndLeavesItsSize) {
  TestRegion r(/*with_sem=*/true, /*with_shm=*/false);
  r.CreateShm(4096);
  ChildResult res = Push(r, "abc");
  EXPECT_EQ(-res.code, kPushNotAgentObject);
  EXPECT_EQ(res.out, RegionRefusal(r, "not 10485760 bytes"));
  EXPECT_EQ(r.ShmSize(), 4096);
  EXPECT_EQ(r.Word(0), 4);
}

// An empty file under the semaphore's name used to kill the writer with
// SIGBUS when it touched the semaphore.
TEST(RegionWriterTest, RefusesAnEmptySemaphoreFile) {
  TestRegion r(/*with_sem=*/false);
  std::string f = SemaphoreFilePath(r.sem_name().c_str());
  int fd = open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  ChildResult res = Push(r, "abc");
  unlink(f.c_str());
  EXPECT_EQ(-res.code, kPushNotAgentObject) << "the writer died";
  EXPECT_EQ(res.out, SemRefusal(r, "smaller than a semaphore (" + std::to_string(sizeof(sem_t)) + " bytes)"));
  EXPECT_EQ(r.Word(0), 4);
}

// The same user may own the objects, but then only it may write them: a
// user's 0666 objects would let any other user read and forge records.
TEST(RegionWriterTest, RefusesOwnObjectsOthersCanWrite) {
  struct Case {
    const char* name;
    mode_t region_mode;
    mode_t sem_mode;
    int32_t code;
    std::string what;  // "sem", "mem" or "" for success
  };
  const Case cases[] = {
      {"both 0600", 0600, 0600, kPushOk, ""},
      {"both 0644", 0644, 0644, kPushOk, ""},
      {"region 0666", 0666, 0600, kPushNotAgentObject, "mem"},
      {"region 0620", 0620, 0600, kPushNotAgentObject, "mem"},
      {"semaphore 0666", 0600, 0666, kPushNotAgentObject, "sem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sem = testing::UniqueName("ownsem"), shm = testing::UniqueName("ownshm");
    ChildResult res = RunInChild(
        [&] {
          if (setegid(65534) != 0 || seteuid(65534) != 0) return 120;
          umask(0);
          sem_t* s = sem_open(sem.c_str(), O_CREAT | O_EXCL, c.sem_mode, 1);
          int fd = shm_open(shm.c_str(), O_CREAT | O_EXCL | O_RDWR, c.region_mode);
          int32_t four = 4;
          if (s == SEM_FAILED || fd < 0 || ftruncate(fd, kRegionBytes) != 0 || pwrite(fd, &four, 4, 0) != 4) return 121;
          sem_close(s);
          close(fd);
          return -PushVardinData(sem.c_str(), shm.c_str(), "abc", 3);
        },
        testing::kPrivateShm);
    EXPECT_EQ(-res.code, c.code);
    char mode[8];
    if (c.what == "mem") {
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.region_mode));
      EXPECT_EQ(res.out, "Failed to get ipc mem, not the agent's [/dev/shm/" + shm + ": mode " + mode +
                             " lets group or others write it]\n");
    } else if (c.what == "sem") {
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.sem_mode));
      EXPECT_EQ(res.out, "Failed to get ipc sem, not the agent's [" + SemaphoreFilePath(sem.c_str()) + ": mode " +
                             mode + " lets group or others write it]\n");
    } else {
      EXPECT_EQ(res.out, SuccessLine(4 + 8, 3));
    }
  }
}

// A semaphore held at 0 for good (a writer killed while holding it, or a
// user who made it at 0) ends the call with the failed-wait code instead of
// hanging it; nothing is written.
TEST(RegionWriterTest, SemaphoreHeldForGoodFailsTheWait) {
  TestRegion r;
  sem_t* held = sem_open(r.sem_name().c_str(), 0);
  ASSERT_NE(held, SEM_FAILED);
  ASSERT_EQ(sem_wait(held), 0);
  std::string before = r.Snapshot();

  ChildResult res = RunInChild([&] {
    int32_t first = PushVardinData(r.sem_name().c_str(), r.shm_name().c_str(), "abc", 3);
    // Later calls wait less, but still fail the same way.
    int32_t second = PushVardinData(r.sem_name().c_str(), r.shm_name().c_str(), "abc", 3);
    return first == second ? -first : 1;
  });

  sem_post(held);
  sem_close(held);
  EXPECT_EQ(-res.code, kPushLockFailed);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err,
            "semaphore lock failed [Connection timed out]\n"
            "semaphore lock failed [Connection timed out]\n");
  EXPECT_TRUE(r.Snapshot() == before);
  EXPECT_EQ(Push(r, "abc").code, 0) << "a free semaphore is waited for again";
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Mappings in this process whose path contains `name`.
size_t CountMappings(const std::string& name) {
  std::istringstream in(testing::ReadFile("/proc/self/maps"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(name) != std::string::npos;
  return n;
}

// Makes the semaphore and an empty region, keeping no handle on either.
bool MakeObjectsWithoutHandles(const std::string& sem, const std::string& shm) {
  sem_t* s = sem_open(sem.c_str(), O_CREAT | O_EXCL, 0600, 1);
  if (s == SEM_FAILED) return false;
  sem_close(s);
  int fd = shm_open(shm.c_str(), O_CREAT | O_RDWR, 0600);
  int32_t four = 4;
  bool ok = fd >= 0 && ftruncate(fd, kRegionBytes) == 0 && pwrite(fd, &four, 4, 0) == 4;
  if (fd >= 0) close(fd);
  return ok;
}

// The objects are made without keeping a handle, so any mapping or
// descriptor left afterwards was left by the writer. (The C library shares
// one mapping among handles on the same semaphore, so a leaked handle shows
// as a mapping that outlives the calls.)
TEST(RegionWriterTest, ManyCallsLeaveNoHandlesOrMappingsBehind) {
  std::string sem = testing::UniqueName("leaksem"), shm = testing::UniqueName("leakshm");
  std::string absent = testing::UniqueName("absent");
  ChildResult res = RunInChild(
      [&] {
        if (!MakeObjectsWithoutHandles(sem, shm)) return 10;
        std::string payload = Pattern(64, 'm');
        std::string big = Pattern(262139, 'b');
        std::freopen("/dev/null", "w", stdout);
        size_t fds = CountEntries("/proc/self/fd");
        for (int i = 0; i < 3000; ++i) {
          int rc = PushVardinData(sem.c_str(), shm.c_str(), payload.data(), 64);
          if (rc == kPushRegionFull) {
            int fd = shm_open(shm.c_str(), O_RDWR, 0);
            int32_t four = 4;
            (void)!pwrite(fd, &four, 4, 0);
            close(fd);
          } else if (rc != 0) {
            return 1;
          }
          if (PushVardinData(sem.c_str(), shm.c_str(), big.data(), 262139) != kPushTooLarge) return 2;
          if (PushVardinData(sem.c_str(), absent.c_str(), payload.data(), 64) != kPushNoShm) return 3;
        }
        // The handle the process keeps between calls is the one allowed.
        if (CountMappings(sem) != 1) return 6;
        ReleaseKeptSemaphore();
        int rc = 0;
        if (CountEntries("/proc/self/fd") != fds) rc = 4;
        if (CountMappings(sem) != 0 || CountMappings(shm) != 0) rc = 5;
        sem_unlink(sem.c_str());
        shm_unlink(shm.c_str());
        return rc;
      },
      testing::kPrivateShm);
  EXPECT_EQ(res.code, 0);
}

// The host agent may remove its semaphore and make a new one under the same
// name; the writer must then lock the new one and let go of the old.
TEST(RegionWriterTest, SemaphoreMadeAnewReplacesTheKeptOne) {
  std::string sem = testing::UniqueName("anewsem"), shm = testing::UniqueName("anewshm");
  ChildResult res = RunInChild(
      [&] {
        if (!MakeObjectsWithoutHandles(sem, shm)) return 10;
        std::freopen("/dev/null", "w", stdout);
        if (PushVardinData(sem.c_str(), shm.c_str(), "a", 1) != 0) return 1;
        sem_unlink(sem.c_str());
        sem_close(sem_open(sem.c_str(), O_CREAT | O_EXCL, 0600, 1));
        if (PushVardinData(sem.c_str(), shm.c_str(), "b", 1) != 0) return 2;
        // Only the new file is still mapped; the removed one would show as
        // "(deleted)".
        if (CountMappings(sem) != 1 || CountMappings(sem + " (deleted)") != 0) return 3;
        ReleaseKeptSemaphore();
        sem_unlink(sem.c_str());
        shm_unlink(shm.c_str());
        return CountMappings(sem) == 0 ? 0 : 4;
      },
      testing::kPrivateShm);
  EXPECT_EQ(res.code, 0);
}

// The fixed names, in a private /dev/shm, through the C entry point.
TEST(RegionWriterTest, EntryPointUsesTheHostAgentObjects) {
  ChildResult res = RunInChild(
      [] {
        sem_t* s = sem_open("norix-vardin-sem-2023", O_CREAT | O_EXCL, 0600, 1);
        int fd = shm_open("norix-vardin-shm-2023", O_CREAT | O_RDWR, 0600);
        if (s == SEM_FAILED || fd < 0 || ftruncate(fd, kRegionBytes) != 0) return 10;
        auto* base = static_cast<char*>(mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        int32_t four = 4;
        std::memcpy(base, &four, 4);
        if (qeb_vardin_push_data("hello", 5) != 0) return 11;
        int32_t used, len;
        std::memcpy(&used, base, 4);
        std::memcpy(&len, base + 4, 4);
        return used == 14 && len == 5 && std::memcmp(base + 8, "hello", 5) == 0 ? 0 : 12;
      },
      testing::kPrivateShm);
  EXPECT_EQ(res.code, 0) << res.out << res.err;
  EXPECT_EQ(res.out, SuccessLine(14, 5));
}

// A full /dev/shm must give an error code, not kill the process, and must
// not advance the used-size word over a record that is not there.
TEST(RegionWriterTest, FullSharedMemoryFilesystemIsAnError) {
  ChildResult res = RunInChild(
      [] {
        if (mount(nullptr, "/dev/shm", nullptr, MS_REMOUNT, "size=64k") != 0) return 10;
        TestRegion r;
        if (r.base() == nullptr) return 11;
        std::string payload = Pattern(200000, 'f');
        int32_t rc = PushVardinData(r.sem_name().c_str(), r.shm_name().c_str(), payload.data(),
                                    static_cast<int32_t>(payload.size()));
        std::fflush(stdout);
        return rc == kPushIoFailed && r.Word(0) == 4 && r.SemValue() == 1 ? 0 : 12;
      },
      testing::kPrivateShm);
  EXPECT_EQ(res.code, 0) << res.out << res.err;
  EXPECT_EQ(res.out, "Failed to write ipc mem [No space left on device]\n");
}

TEST(RegionWriterTest, EntryPointHasAPlainSymbol) {
  std::string lib = std::string(SHIFTPOST_BINARY_DIR) + "/src/agent/libshiftpost_agent.a";
  std::string cmd = "nm --defined-only -g '" + lib + "' | grep -qx '[0-9a-f]* T qeb_vardin_push_data'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace shiftpost::agent
