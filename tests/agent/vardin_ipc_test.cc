// The shared-memory region writer against semaphore/region pairs made by the
// test under private names (and, for the fixed names, in a private /dev/shm).
#include "agent/ipc/vardin_ipc.h"

#include <dirent.h>

#include <climits>
#include <string>

#include "agent_test_util.h"

namespace shiftpost {
namespace {

using testing::ChildResult;
using testing::kRegionBytes;
using testing::RunInChild;
using testing::TestRegion;

// One writer call in a child process, so its lines can be read back.
ChildResult Push(const TestRegion& r, const std::string& payload, int32_t len) {
  return RunInChild([&] {
    return -PushVardinData(r.sem_name().c_str(), r.shm_name().c_str(), payload.data(), len);
  });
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
  return "push data succeed, used_size=" + std::to_string(used) +
         ", json data size=" + std::to_string(len) + ", item size=" + std::to_string(len + 5) +
         "\n";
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
  ChildResult res = RunInChild([&] {
    return -PushVardinData(r.sem_name().c_str(), r.shm_name().c_str(), nullptr, 0);
  });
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

TEST(RegionWriterTest, ResizesASmallRegionBeforeAppending) {
  TestRegion r(/*with_sem=*/true, /*with_shm=*/false);
  r.CreateShm(4096);
  EXPECT_EQ(Push(r, "abc").code, 0);
  EXPECT_EQ(r.ShmSize(), kRegionBytes);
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
          if (PushVardinData(sem.c_str(), shm.c_str(), big.data(), 262139) != kPushTooLarge)
            return 2;
          if (PushVardinData(sem.c_str(), absent.c_str(), payload.data(), 64) != kPushNoShm)
            return 3;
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
        auto* base = static_cast<char*>(
            mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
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
}  // namespace shiftpost
