#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace norta {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("norta-hik-files-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Every entry of `folder` but the given one (a stray temporary file shows up here).
  std::vector<std::string> others_in(const fs::path& folder, const std::string& keep) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path folder_;
};

TEST_F(FilesTest, ReplacesContentInNewParentsWithOwnerOnlyRights) {
  const fs::path path = folder_ / "a" / "b" / "cookie.txt";
  replace_file_atomically(path, "first");
  ::chmod(path.c_str(), 0644);
  replace_file_atomically(path, "second=2");

  EXPECT_EQ(slurp(path), "second=2");
  EXPECT_EQ(read_file_bytes(path), "second=2");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(others_in(path.parent_path(), "cookie.txt").empty());
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const fs::path path = folder_ / "cookie.txt";
  replace_file_atomically(path, "old=1");

  // A file size limit makes the write of the new content fail half-way.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    replace_file_atomically(path, "new=much-longer-than-the-limit");
  } catch (const fs::filesystem_error& error) {
    threw = true;
    EXPECT_EQ(std::string(error.what()).find("much-longer"), std::string::npos);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(slurp(path), "old=1");
  EXPECT_TRUE(others_in(folder_, "cookie.txt").empty());
}

TEST_F(FilesTest, FailedRenameLeavesNoTemporaryFile) {
  const fs::path path = folder_ / "taken";
  fs::create_directories(path / "inside");
  EXPECT_THROW(replace_file_atomically(path, "x=1"), fs::filesystem_error);
  EXPECT_TRUE(others_in(folder_, "taken").empty());
}

TEST_F(FilesTest, ReadingReportsTheSystemsDescriptionWithThePath) {
  struct Case {
    std::string_view name;
    fs::path path;
    std::errc code;
  };
  fs::create_directories(folder_ / "dir");
  const Case cases[] = {
      {"missing", folder_ / "missing", std::errc::no_such_file_or_directory},
      {"folder", folder_ / "dir", std::errc::is_a_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_file_bytes(c.path);
      ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::make_error_code(c.code));
      EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos);
    }
  }
}

TEST_F(FilesTest, KeepsBytesExactly) {
  const std::string bytes("a\0b\r\n\xff\xfe", 7);
  replace_file_atomically(folder_ / "bin", bytes);
  EXPECT_EQ(read_file_bytes(folder_ / "bin"), bytes);
  replace_file_atomically(folder_ / "bin", "");
  EXPECT_EQ(read_file_bytes(folder_ / "bin"), "");
}

TEST_F(FilesTest, WritesWhileHashingTheWholeContentAndEachPart) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::uint64_t part_size;
    std::size_t parts;
  };
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const Case cases[] = {
      {"empty, no parts", 0, 0, 0},
      {"small, no parts", 1000, 0, 0},
      {"parts end on a boundary", 2 * MiB, MiB, 2},
      {"last part shorter", 5 * MiB + 123, MiB, 6},
      {"one short part", 10, MiB, 1},
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    const fs::path path = folder_ / "take.wav";
    const FileDigests digests = write_file_hashing(path, bytes, c.part_size);
    EXPECT_EQ(slurp(path), bytes) << c.name;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
    EXPECT_EQ(digests.content, md5(bytes)) << c.name;
    EXPECT_EQ(digests.part_size, c.part_size) << c.name;
    ASSERT_EQ(digests.parts.size(), c.parts) << c.name;
    for (std::size_t i = 0; i < c.parts; ++i) {
      EXPECT_EQ(digests.parts[i], md5(std::string_view(bytes).substr(i * c.part_size, c.part_size)))
          << c.name << " part " << i;
    }
  }
}

TEST_F(FilesTest, HashingWriteReportsTheSystemsDescription) {
  try {
    write_file_hashing(folder_ / "missing-folder" / "a.wav", "x", 0);
    FAIL() << "no failure";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace norta
