/*
 * Checks the hash functions against two kinds of reference: published vectors for MD5, SHA-1 and
 * HMAC-SHA1, and, for files, ranges, parts and streams, the one-shot md5 of the same bytes in
 * memory. The second kind relies on the first, so when both fail, start with the vectors. Random
 * content comes from fixed seeds and is the same on every run.
 */
#include "platform/hashing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

TEST(Hashing, MatchesPublishedVectors) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 2202 test cases 1, 2 and 6 (a key longer than the block).
  EXPECT_EQ(hmac_sha1_hex(std::string(20, '\x0b'), "Hi There"),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hmac_sha1_hex("Jefe", "what do ya want for nothing?"),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // SHA-1 works on 64-byte blocks: HMAC first hashes this 80-byte key down to 20 bytes, while
  // shorter keys are padded with zeros.
  EXPECT_EQ(hmac_sha1_hex(std::string(80, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(hmac_sha1_hex("", ""), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(Hashing, EncodesBase64WithPadding) {
  // One byte left over after the groups of three gives two padding signs, two bytes give one, and
  // a full group gives none.
  const std::string_view cases[][2] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
              encoded);
  }
  // A digest has 16 bytes, five groups of three and one over, hence 24 characters that end in two
  // padding signs.
  EXPECT_EQ(base64_encode(md5("abc")), "kAFQmDzST7DWlj99KOF/cg==");
}

TEST(Hashing, DigestsFilesAndRangesInBlocksAsInMemory) {
  std::mt19937 random(7);
  // Five bytes more than 3 MiB, so reading in blocks of a power of two has to end with a short
  // one.
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  const test::TempDir folder;
  const auto path = folder.write("数据.bin", bytes);

  EXPECT_EQ(md5_file(path), md5(bytes));
  // The range starts three bytes past a MiB boundary and ends three past the next, so it lines up
  // with neither.
  EXPECT_EQ(md5_file_range(path, 1024 * 1024 + 3, 1024 * 1024),
            md5(std::string_view(bytes).substr(1024 * 1024 + 3, 1024 * 1024)));
  Md5 incremental;
  // Ten bytes leave MD5's 64-byte block partly filled, and the second update has to continue in
  // it.
  incremental.update(std::string_view(bytes).substr(0, 10));
  incremental.update(std::string_view(bytes).substr(10));
  EXPECT_EQ(incremental.finish(), md5(bytes));

  // The range starts at the last byte and asks for two: a short read has to throw, not give the
  // digest of one byte.
  EXPECT_THROW(md5_file_range(path, bytes.size() - 1, 2), std::runtime_error);
  EXPECT_THROW(md5_file(folder.path() / "missing"), std::filesystem::filesystem_error);
}

TEST(DigestBytes, HashesTheWholeContentAndEachPart) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::uint64_t part_size;
    std::size_t parts;
  };
  constexpr std::size_t MiB = std::size_t{1} << 20;
  // A part size of 0 asks for no parts. Two full MiB give two parts and no empty third; 5 MiB +
  // 123 gives six, the last one 123 bytes long.
  const Case cases[] = {
      {"empty, no parts", 0, 0, 0},
      {"small, no parts", 1000, 0, 0},
      {"parts end on a boundary", 2 * MiB, MiB, 2},
      {"last part shorter", 5 * MiB + 123, MiB, 6},
      {"one short part", 10, MiB, 1},
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 1 MiB, so the parts differ and a
    // swapped or repeated one shows.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    const FileDigests digests = digest_bytes(bytes, c.part_size);
    EXPECT_EQ(digests.content, md5(bytes)) << c.name;
    EXPECT_EQ(digests.part_size, c.part_size) << c.name;
    ASSERT_EQ(digests.parts.size(), c.parts) << c.name;
    for (std::size_t i = 0; i < c.parts; ++i) {
      EXPECT_EQ(digests.parts[i], md5(std::string_view(bytes).substr(i * c.part_size, c.part_size)))
          << c.name << " part " << i;
    }
  }
}

// The one-pass digests of a stream agree with the platform's MD5 of the whole and of each slice,
// at every length around the block and padding edges, for part sizes that are and are not a
// multiple of the block, however the stream is cut.
TEST(StreamDigests, AgreeWithMd5OfTheWholeAndOfEachPart) {
  std::mt19937 random(7);
  for (const std::uint64_t part_size : {0, 64, 128, 1000, 1 << 20}) {
    // MD5's padding needs nine bytes, one marker and eight for the length: 55 bytes still fit in
    // one 64-byte block, 56 need a second. 119 and 120 are the same edge one block later.
    for (const std::size_t size :
         {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 999, 1000, 1001, 4096, 70000}) {
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      StreamDigests digests(part_size);
      for (std::size_t at = 0; at < size;) {
        // Pieces of 1 to 150 bytes may stay inside a block or cross two block edges at once. Size
        // 0 never calls update, so finish has to work on an untouched object.
        const std::size_t piece = std::min<std::size_t>(size - at, random() % 150 + 1);
        digests.update(std::string_view(bytes).substr(at, piece));
        at += piece;
      }
      const FileDigests done = digests.finish();
      const std::string label =
          std::to_string(size) + " bytes, parts of " + std::to_string(part_size);
      EXPECT_EQ(done.content, md5(bytes)) << label;
      EXPECT_EQ(done.part_size, part_size) << label;
      // Rounds up: with parts of 1000, 1000 bytes give one part, 1001 give two and 0 give none.
      const std::size_t parts = part_size == 0 ? 0 : (size + part_size - 1) / part_size;
      ASSERT_EQ(done.parts.size(), parts) << label;
      for (std::size_t i = 0; i < parts; ++i) {
        EXPECT_EQ(done.parts[i], md5(std::string_view(bytes).substr(i * part_size, part_size)))
            << label << ", part " << i;
      }
    }
  }
}

}  // namespace
}  // namespace norta
