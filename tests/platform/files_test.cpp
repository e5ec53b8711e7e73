#include "platform/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/access_rights.h"
#include "platform/temp_folder.h"

namespace norta {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = TempFolder::create("norta-files-test-");
    folder_ = temp_.path();
  }

  // Every entry of `folder` but the given one (a stray temporary file shows up here).
  std::vector<std::string> others_in(const fs::path& folder, const std::string& keep) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() != keep) names.push_back(path_to_utf8(entry.path().filename()));
    }
    return names;
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  TempFolder temp_;
  fs::path folder_;
};

TEST_F(FilesTest, ReplacesContentInNewParentsWithOwnerOnlyRights) {
  const fs::path path = folder_ / "a" / "b" / "cookie.txt";
  replace_file_atomically(path, "first");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  replace_file_atomically(path, "second=2");

  EXPECT_EQ(slurp(path), "second=2");
  EXPECT_EQ(read_file_bytes(path), "second=2");
  EXPECT_TRUE(only_current_user_can_access(path));
  EXPECT_TRUE(others_in(path.parent_path(), "cookie.txt").empty());
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const fs::path path = folder_ / "cookie.txt";
  replace_file_atomically(path, "old=1");

  if (!ScopedFileSizeLimit::supported()) {
    GTEST_SKIP() << "needs a per-process file size limit to make a write fail half-way; Windows "
                    "has none (the rename and cleanup paths are covered by the other tests)";
  }
  // A file size limit makes the write of the new content fail half-way.
  bool threw = false;
  {
    ScopedFileSizeLimit limit(4);
    try {
      replace_file_atomically(path, "new=much-longer-than-the-limit");
    } catch (const fs::filesystem_error& error) {
      threw = true;
      EXPECT_EQ(std::string(error.what()).find("much-longer"), std::string::npos);
    }
  }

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

// An antivirus scan or a backup agent holds the file open (sharing reading only) during a save.
TEST_F(FilesTest, ReplaceWaitsForAProgramThatHoldsTheFileOpen) {
  const fs::path path = folder_ / "cookie.txt";
  replace_file_atomically(path, "old=1");
  // Where holding blocks a replacement, the first refused attempt lets the file go and the next
  // one replaces it; elsewhere no attempt is refused.
  const int expected_pauses = ScopedOpenFile::blocks_replacement_and_removal() ? 1 : 0;
  int pauses = 0;
  {
    ScopedOpenFile held(path);
    EXPECT_NO_THROW(replace_file_atomically(path, "new=2", [&] {
      ++pauses;
      held.release();
    }));
  }
  EXPECT_EQ(pauses, expected_pauses);
  EXPECT_EQ(read_file_bytes(path), "new=2");
  EXPECT_TRUE(others_in(folder_, "cookie.txt").empty());

  // Held past the retries: the failure names the file, the old content stays, nothing is left.
  ScopedOpenFile held(path);
  pauses = 0;
  const auto count_pause = [&pauses] { ++pauses; };
  if (!ScopedOpenFile::blocks_replacement_and_removal()) {
    replace_file_atomically(path, "newer=3", count_pause);
    EXPECT_EQ(read_file_bytes(path), "newer=3");
    EXPECT_EQ(pauses, 0);
    return;
  }
  try {
    replace_file_atomically(path, "newer=3", count_pause);
    ADD_FAILURE() << "no failure";
  } catch (const fs::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("cannot replace file"), std::string::npos);
  }
  EXPECT_EQ(pauses, 20);
  held.release();
  EXPECT_EQ(read_file_bytes(path), "new=2");
  EXPECT_TRUE(others_in(folder_, "cookie.txt").empty());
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
      EXPECT_NE(std::string(error.what()).find(path_to_utf8(c.path)), std::string::npos);
    }
  }
}

TEST_F(FilesTest, WritesAndReadsFilesWithChineseNames) {
  const fs::path path = folder_ / path_from_utf8("中文目录") / path_from_utf8("饼干.txt");
  replace_file_atomically(path, "a=1");
  EXPECT_EQ(read_file_bytes(path), "a=1");
  EXPECT_EQ(path_to_utf8(path.filename()), "饼干.txt");
  FileReader reader(path);
  reader.seek(2);
  char byte = 0;
  EXPECT_EQ(reader.read(&byte, 1), 1u);
  EXPECT_EQ(byte, '1');
  EXPECT_EQ(reader.read(&byte, 1), 0u);
}

TEST_F(FilesTest, KeepsBytesExactly) {
  const std::string bytes("a\0b\r\n\xff\xfe", 7);
  replace_file_atomically(folder_ / "bin", bytes);
  EXPECT_EQ(read_file_bytes(folder_ / "bin"), bytes);
  replace_file_atomically(folder_ / "bin", "");
  EXPECT_EQ(read_file_bytes(folder_ / "bin"), "");
}

TEST_F(FilesTest, WritesAWholeFileOwnerOnly) {
  std::string bytes(9 << 20, '\0');  // more than one block
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  const fs::path path = folder_ / "take.wav";
  write_file_bytes(path, "an older, longer content that must not survive the write");
  write_file_bytes(path, bytes);
  EXPECT_EQ(slurp(path), bytes);
  EXPECT_TRUE(only_current_user_can_access(path));
  try {
    write_file_bytes(folder_ / "missing-folder" / "a.wav", "x");
    FAIL() << "no failure";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace norta

namespace norta {
namespace {

TEST_F(FilesTest, RemovesOnlyTheUsersOwnStaleReplacementFilesOfThatFile) {
  const fs::path cookie = folder_ / "cookie.txt";
  replace_file_atomically(cookie, "kept");
  // What a write leaves when the process ends before its rename, beside what must stay.
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".cookie.txt.tmp-aB3xY9", true},    // POSIX: mkostemp's six characters
      {".cookie.txt.tmp-0a1b2c3d", true},  // Windows: eight
      {".cookie.txt.tmp-aB3xY", false},    // not the pattern's length
      {".cookie.txt.tmp-aB3xY!", false},   // not a letter or digit
      {"cookie.txt.tmp-aB3xY9", false},    // no leading dot
      {".other.txt.tmp-aB3xY9", false},    // another file's
      {".cookie.txt.tmp-readAB", false},   // others may read it: not this program's
      {".cookie.txt.tmp-folder", false},   // a folder
      {".cookie.txt.tmp-linkAB", false},   // a link (to a file of the user's own)
  };
  const fs::path linked = folder_ / "linked";
  write_file_bytes(linked, "x");
  bool link_made = false;
  for (const Case& c : cases) {
    const fs::path path = folder_ / c.name;
    if (c.name.ends_with("folder")) {
      fs::create_directory(path);
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    } else if (c.name.ends_with("linkAB")) {
      std::error_code error;
      fs::create_symlink(linked, path, error);  // Windows may not allow it: nothing to check then
      link_made = !error;
    } else {
      write_file_bytes(path, "partial cookie");
      if (c.name.ends_with("readAB")) allow_everyone_to_read(path);
    }
  }
  EXPECT_EQ(remove_stale_replacement_files(cookie), 2u);
  for (const Case& c : cases) {
    std::error_code error;
    if (c.name.ends_with("linkAB") && !link_made) continue;
    const bool present =
        fs::symlink_status(folder_ / c.name, error).type() != fs::file_type::not_found;
    EXPECT_NE(present, c.removed) << c.name;
  }
  EXPECT_EQ(slurp(cookie), "kept");
  EXPECT_EQ(slurp(linked), "x");
  EXPECT_EQ(remove_stale_replacement_files(folder_ / "absent" / "cookie.txt"), 0u);
  EXPECT_EQ(remove_stale_replacement_files(fs::path()), 0u);
}

}  // namespace
}  // namespace norta
