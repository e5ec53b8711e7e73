#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>
#endif

#include <filesystem>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/temp_folder.h"
#include "support/planted_entries.h"
#include "support/test_environment.h"

namespace norta {
namespace {

namespace fs = std::filesystem;

// A lock name of the test's own, its file removed afterwards (POSIX).
class InstanceLockTest : public ::testing::Test {
 protected:
  void TearDown() override {
#ifndef _WIN32
    std::error_code ignored;
    fs::remove(path_from_utf8(InstanceLock::place(name_)), ignored);
#endif
  }

  const TempFolder unique_ = TempFolder::create("norta-lock-name-");
  const std::string name_ = "norta-lock-test-" + path_to_utf8(unique_.path().filename());
};

TEST_F(InstanceLockTest, OnlyACopyStartedAloneCleansUp) {
  int cleanups = 0;
  const auto cleanup = [&cleanups] { ++cleanups; };
  {
    auto first = std::make_unique<InstanceLock>(name_, cleanup);
    EXPECT_TRUE(first->started_alone());
    EXPECT_EQ(cleanups, 1);
    const InstanceLock second(name_, cleanup);
    EXPECT_FALSE(second.started_alone());
    // The first copy ends; the second still runs, so a third is not alone either.
    first.reset();
    const InstanceLock third(name_, cleanup);
    EXPECT_FALSE(third.started_alone());
    EXPECT_EQ(cleanups, 1);
  }
  const InstanceLock alone(name_, cleanup);
  EXPECT_TRUE(alone.started_alone());
  EXPECT_EQ(cleanups, 2);
  // Another name is another program.
  const std::string other = name_ + "-other";
  EXPECT_TRUE(InstanceLock(other, [] {}).started_alone());
#ifndef _WIN32
  fs::remove(path_from_utf8(InstanceLock::place(other)));
#endif
}

// su, cron, a second desktop or Remote Desktop login: each session has its own runtime folder,
// temporary folder and often home variable, and still the copies find each other.
TEST_F(InstanceLockTest, CopiesInOtherSessionsOfTheUserFindTheSameLock) {
  const TempFolder first_session = TempFolder::create("norta-session-a-");
  const TempFolder second_session = TempFolder::create("norta-session-b-");
  const auto enter = [](test::ScopedEnvironment& environment, const fs::path& session) {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP", "HOME", "USERPROFILE",
                             "LOCALAPPDATA", "APPDATA"}) {
      environment.set(name, path_to_utf8(session));
    }
  };
  std::string first_place;
  std::unique_ptr<InstanceLock> first;
  {
    test::ScopedEnvironment environment;
    enter(environment, first_session.path());
    first_place = InstanceLock::place(name_);
    first = std::make_unique<InstanceLock>(name_, [] {});
  }
  EXPECT_TRUE(first->started_alone());
  test::ScopedEnvironment environment;
  enter(environment, second_session.path());
  EXPECT_EQ(InstanceLock::place(name_), first_place);
  EXPECT_FALSE(InstanceLock(name_, [] {}).started_alone());
}

#ifndef _WIN32
// The lock file sits where another user might plant something in its place first.
TEST_F(InstanceLockTest, RefusesALinkOrAnotherOwnersFileInItsPlace) {
  const fs::path place = path_from_utf8(InstanceLock::place(name_));
  const fs::path target = unique_.path() / "target";
  write_file_bytes(target, "keep");
  fs::create_symlink(target, place);
  bool cleaned = false;
  EXPECT_THROW((void)InstanceLock(name_, [&cleaned] { cleaned = true; }), std::system_error);
  EXPECT_EQ(read_file_bytes(target), "keep");
  fs::remove(place);

  write_file_bytes(place, "");
  if (!test::give_to_another_owner(place))
    GTEST_SKIP() << "no file of another owner can be made here";
  EXPECT_THROW((void)InstanceLock(name_, [&cleaned] { cleaned = true; }), std::runtime_error);
  EXPECT_FALSE(cleaned);
}
#else
// Another user of the machine makes the user's mutex first, owned by itself and open to all, so
// that the user's copies would take it for a copy of theirs and leave.
TEST_F(InstanceLockTest, RefusesAMutexOfAnotherOwner) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::string place = InstanceLock::place(name_);
  const std::wstring wide(place.begin(), place.end());  // ASCII
  const HANDLE squatter = ::CreateMutexW(&attributes, FALSE, wide.c_str());
  ::LocalFree(descriptor);
  if (squatter == nullptr) GTEST_SKIP() << "no mutex of another owner can be made here";
  bool cleaned = false;
  EXPECT_THROW((void)InstanceLock(name_, [&cleaned] { cleaned = true; }), std::runtime_error);
  EXPECT_FALSE(cleaned);
  ::CloseHandle(squatter);
}
#endif

}  // namespace
}  // namespace norta
