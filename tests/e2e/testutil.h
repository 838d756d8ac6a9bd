// What the tests that drive the built binary share: the test support of
// tests/testing (processes, the sandbox and its simulator, scratch
// directories and files, the local object store, test data) under the
// names these tests use, and the matchers they assert with.
#ifndef SHIFTPOST_TESTS_E2E_TESTUTIL_H_
#define SHIFTPOST_TESTS_E2E_TESTUTIL_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/data.h"
#include "testing/files.h"
#include "testing/local_store.h"
#include "testing/process.h"
#include "testing/sandbox.h"

namespace shiftpost::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

using shiftpost::testing::AgentSimBinary;
using shiftpost::testing::Base64Decode;
using shiftpost::testing::Capture;
using shiftpost::testing::CleanEnvCommand;
using shiftpost::testing::EntriesFor;
using shiftpost::testing::EntryOf;
using shiftpost::testing::HeaderValues;
using shiftpost::testing::JoinedValues;
using shiftpost::testing::kPatience;
using shiftpost::testing::kStoreBucket;
using shiftpost::testing::kStoreSecretId;
using shiftpost::testing::kStoreSecretKey;
using shiftpost::testing::LocalStore;
using shiftpost::testing::Outcome;
using shiftpost::testing::Process;
using shiftpost::testing::RandomBytes;
using shiftpost::testing::ReadFile;
using shiftpost::testing::RequestLines;
using shiftpost::testing::RunProcess;
using shiftpost::testing::Sandbox;
using shiftpost::testing::SandboxScript;
using shiftpost::testing::ShiftpostBinary;
using shiftpost::testing::StoreOptions;
using shiftpost::testing::TempDir;
using shiftpost::testing::WaitUntil;
using shiftpost::testing::WriteFile;

}  // namespace shiftpost::e2e

#endif  // SHIFTPOST_TESTS_E2E_TESTUTIL_H_
