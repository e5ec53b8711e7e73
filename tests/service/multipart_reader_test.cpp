/*
 * Feeds multipart bodies to parse_multipart and checks the text fields, the files written into a
 * folder and the failures that come out. Bodies are written by a small form builder, spelled out
 * by hand or read from captured requests. Many tests go through parse, which cuts the same body in
 * several ways and wants the same outcome from each, because a delimiter or a header may fall
 * across two reads; tests about read sizes, early ends or the folder call parse_multipart
 * themselves. Failures are compared as one text of status and message, so a body with two faults
 * shows which check comes first.
 */
#include "service/multipart_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/errors.h"
#include "drafts/artist_selection.h"
#include "drafts/draft_fields.h"
#include "norta/test_paths.h"
#include "platform/files.h"
#include "platform/hashing.h"
#include "service/fake_request.h"
#include "support/release_form.h"
#include "support/scoped_cookie_file.h"

namespace norta {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Pair;
using ::testing::ResultOf;
namespace fs = std::filesystem;

constexpr std::string_view BOUNDARY = "XyZ";
// The delimiters in TestForm spell out the same boundary, so they have to change together.
const std::string CONTENT_TYPE = "multipart/form-data; boundary=XyZ";

// Serves the body in blocks no larger than `largest_block` and records every read size.
class RecordingBodyReader final : public BodyReader {
 public:
  RecordingBodyReader(std::string body, std::size_t largest_block)
      : body_(std::move(body)), largest_block_(largest_block) {}
  std::size_t read_some(char* destination, std::size_t size) override {
    // Notes the size asked for, before it is cut to what will be given, because the limit under
    // test is on the request.
    requested.push_back(size);
    // The count falls to 0 once the body is used up, which tells the caller that the stream has
    // ended.
    const std::size_t count = std::min({size, largest_block_, body_.size() - position_});
    std::copy_n(body_.data() + position_, count, destination);
    position_ += count;
    return count;
  }
  std::vector<std::size_t> requested;

 private:
  std::string body_;
  std::size_t largest_block_;
  std::size_t position_ = 0;
};

// Builds a body piece by piece; the methods that append return the form itself, so calls can be
// chained. `body` is the form without its closing delimiter, which the structure tests use as it
// is, and done() returns a closed copy and leaves `body` open.
struct TestForm {
  std::string body;

  TestForm& text(std::string_view name, std::string_view value,
                 std::string_view content_type = {}) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n";
    if (!content_type.empty()) {
      body += "Content-Type: " + std::string(content_type) + "\r\n";
    }
    body += "\r\n" + std::string(value) + "\r\n";
    return *this;
  }
  // Names are written without escaping, so a quotation mark or a line end in one would change the
  // structure of the header.
  TestForm& file(std::string_view name, std::string_view file_name, std::string_view bytes) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
            "\"; filename=\"" + std::string(file_name) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(bytes) + "\r\n";
    return *this;
  }
  TestForm& raw(std::string_view text) {
    body += text;
    return *this;
  }
  std::string done() const { return body + "--XyZ--\r\n"; }
};

// Reads from the disk, so the folder must still exist when a matcher calls this.
std::string bytes_of(const FormFile& file) { return read_file_bytes(file.path); }

// Parts of 64 KiB: a file above the threshold has its part digests checked on every way of cutting.
constexpr std::uint64_t TEST_PART_SIZE = 64 * 1024;

// Serves the body in blocks whose sizes follow `sizes` in turn, never more than asked.
class PatternBodyReader final : public BodyReader {
 public:
  // Keeps a view of the body, which therefore has to outlive the reader. `sizes` needs at least
  // one entry, as it is indexed modulo its length, and no entry may be 0, because a count of 0
  // reads as the end of the body.
  PatternBodyReader(std::string_view body, std::vector<std::size_t> sizes)
      : body_(body), sizes_(std::move(sizes)) {}
  std::size_t read_some(char* destination, std::size_t size) override {
    // Starts over when the list is used up: {2, 3} cuts the body into blocks of 2, 3, 2, 3 and so
    // on.
    const std::size_t block = sizes_[next_++ % sizes_.size()];
    const std::size_t count = std::min({size, block, body_.size()});
    std::copy_n(body_.data(), count, destination);
    body_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view body_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
};

// What one parse came to, comparable between ways of cutting the body.
struct Outcome {
  std::string failure;  // "" when it succeeded
  FormFields fields;
  // Field name, file name, bytes, MD5 and part MD5s of every file, in order.
  std::vector<std::string> files;
  bool operator==(const Outcome&) const = default;
};

// Parses once with the given way of cutting and turns the result into text that can be compared.
// On the way it checks what must hold for each file whatever the cutting: it lies in the folder,
// its size is that of its bytes, and its MD5 is right. The form itself goes out through `form`,
// which is left as it was when the parse fails.
Outcome outcome_of(const std::string& body, const std::string& content_type,
                   const std::vector<std::size_t>& sizes, const fs::path& folder,
                   std::optional<MultipartForm>& form) {
  fs::create_directories(folder);
  PatternBodyReader reader(body, sizes);
  Request request;
  request.method = "POST";
  request.target = "/drafts";
  // Declares the true length of the body, so these runs differ in nothing but the cutting.
  request.headers = {{"Content-Type", content_type},
                     {"Content-Length", std::to_string(body.size())}};
  request.body = &reader;
  Outcome outcome;
  try {
    form = parse_multipart(request, {folder, TEST_PART_SIZE, {}});
  } catch (const ConnectorError& error) {
    // Starts with the HTTP status, while other exceptions start with "plain: ", so the two kinds
    // of failure cannot be mistaken for each other.
    outcome.failure = std::to_string(error.http_status()) + " " + error.what();
  } catch (const std::exception& error) {
    outcome.failure = std::string("plain: ") + error.what();
  }
  if (!outcome.failure.empty()) {
    // A failed form leaves none of its files.
    EXPECT_TRUE(fs::is_empty(folder)) << outcome.failure;
    return outcome;
  }
  outcome.fields = form->fields();
  for (const auto& [name, files] : form->files()) {
    for (const FormFile& file : files) {
      EXPECT_EQ(file.path.parent_path(), folder);
      const std::string bytes = bytes_of(file);
      EXPECT_EQ(file.size, bytes.size());
      // Computed again from the file on disk, so the digest is checked against what was really
      // written and not just against what passed through the parser.
      EXPECT_EQ(file.digests.content, md5(bytes));
      EXPECT_EQ(file.digests.part_size, TEST_PART_SIZE);
      // The path is left out of the description, because each way of cutting has its own folder
      // and the paths would differ.
      std::string described = name + "|" + file.file_name + "|" + bytes;
      for (const Md5Digest& part : file.digests.parts) described += "|" + to_hex(part);
      outcome.files.push_back(described);
    }
  }
  return outcome;
}

// Parses `body` as the reader asks for it, then cut every other way: one byte at a time (for small
// bodies), small odd sizes, and pseudo-random sizes from one byte to megabytes; every way must
// give the same fields, files (bytes and digests) and failure. Returns the first way's form, or
// throws its failure.
MultipartForm parse(const std::string& body, const std::string& content_type = CONTENT_TYPE) {
  // Every parse has a folder of its own, kept (with the files the test reads) until the end.
  static const test::TempDir root;
  // Parses must not share a folder: the reader numbers its files from form-1 on, and the names
  // would meet those of an earlier form that a test still reads.
  static int parses = 0;
  const fs::path folder = root.path() / std::to_string(++parses);
  // The first way gives the reader as much as it asks for and is the one the others are measured
  // against; the second makes nearly every delimiter fall across two blocks.
  std::vector<std::vector<std::size_t>> ways = {{READ_BLOCK_BYTES}, {2, 3, 5, 7, 11, 13}};
  if (body.size() <= 4096) ways.push_back({1});
  // Seeded with the length of the body, so a body is cut the same way in each run and a failing
  // cut can be repeated.
  std::mt19937_64 random(body.size());
  for (int way = 0; way < 3; ++way) {
    std::vector<std::size_t> sizes;
    // No size can come out as 0, since the shifted 1 sets at least one bit. The random low byte
    // keeps the sizes from being plain powers of two: a shift of 10 with a low byte of 5 gives
    // 1029.
    for (int i = 0; i < 64; ++i) {
      // Log-uniform from 1 byte to 2 MiB, so both tiny and huge blocks come up.
      sizes.push_back(std::size_t{1} << (random() % 22) | (random() & 0xff));
    }
    ways.push_back(std::move(sizes));
  }
  std::optional<MultipartForm> first_form;
  // This form is the one handed to the caller, so its files must stay in folder "0" while the
  // other ways use folders of their own.
  const Outcome first = outcome_of(body, content_type, ways[0], folder / "0", first_form);
  for (std::size_t i = 1; i < ways.size(); ++i) {
    std::optional<MultipartForm> form;
    const Outcome other = outcome_of(body, content_type, ways[i], folder / std::to_string(i), form);
    EXPECT_EQ(other.failure, first.failure) << "way " << i;
    EXPECT_EQ(other.fields, first.fields) << "way " << i;
    EXPECT_EQ(other.files, first.files) << "way " << i;
  }
  if (!first.failure.empty()) {
    // Throw the same failure again, from a plain parse.
    test::FakeRequest request(
        "POST", "/drafts",
        {{"Content-Type", content_type}, {"Content-Length", std::to_string(body.size())}}, body);
    // Folder "0" can be used again, because the failed first parse was checked to leave it empty.
    parse_multipart(request.request, {folder / "0", 0, {}});
    ADD_FAILURE() << "parsed the second time: " << first.failure;
  }
  // The files named by the form lie under the static root, so they can still be read after this
  // function has returned.
  return std::move(*first_form);
}

// The failure a parse ends with: "<status> <message>", "plain: <message>" or "ok".
std::string failure_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const ConnectorError& error) {
    // Checked for every failure with a status that passes through here, also in tests that set no
    // method or target on their request.
    EXPECT_EQ(error.interface_name(), "POST /drafts");
    return std::to_string(error.http_status()) + " " + error.what();
  } catch (const std::exception& error) {
    return std::string("plain: ") + error.what();
  }
  return "ok";
}

std::string read_fixture(const std::string& name) {
  // Binary mode keeps the \r\n of heads and delimiters and the bytes of the files as they were
  // captured.
  std::ifstream in(std::string(NORTA_TEST_DATA_DIR) + "/multipart/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A captured HTTP request, parsed by its Content-Type (and the length of its body).
MultipartForm parse_captured(const std::string& name) {
  const std::string raw = read_fixture(name);
  // The first blank line ends the head; the body begins four characters further on, behind the
  // \r\n\r\n itself.
  const std::size_t end = raw.find("\r\n\r\n");
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::string content_type;
  while (std::getline(lines, line)) {
    // getline cuts at \n and leaves the \r in place, which would otherwise become part of the
    // content type.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && ascii_lower(line.substr(0, colon)) == "content-type") {
      // The blanks after the colon have to go, because the reader answers 415 to a type that
      // starts with one.
      content_type = line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return parse(raw.substr(end + 4), content_type);
}

TEST(MultipartReader, HeaderChecksComeInOrderAndReadNoBodyByte) {
  struct Case {
    std::string_view name;
    std::vector<Header> headers;
    std::string expected;
  };
  const std::string too_big = std::to_string(MAX_UPLOAD_BYTES + 1);
  // The checks run in the order type, length, boundary, as the rows with two faults show: a wrong
  // type wins over the length "abc", and too large a length wins over a missing boundary. A length
  // too long for 64 bits still counts as too big and not as invalid. Of two Content-Length headers
  // the first decides, so 0 followed by 10 is an empty body. A boundary outside ASCII fails
  // without an HTTP status.
  const std::vector<Case> cases = {
      {"no content type", {{"Content-Length", "10"}}, "415 请求必须是 multipart/form-data"},
      {"other type before bad length",
       {{"Content-Type", "text/plain; boundary=a"}, {"Content-Length", "abc"}},
       "415 请求必须是 multipart/form-data"},
      {"type with leading blank",
       {{"Content-Type", " multipart/form-data; boundary=a"}},
       "415 请求必须是 multipart/form-data"},
      {"no length", {{"Content-Type", CONTENT_TYPE}}, "400 Content-Length 无效"},
      {"length abc",
       {{"Content-Type", CONTENT_TYPE}, {"Content-Length", "abc"}},
       "400 Content-Length 无效"},
      {"length 1.5",
       {{"Content-Type", CONTENT_TYPE}, {"Content-Length", "1.5"}},
       "400 Content-Length 无效"},
      {"length 0", {{"Content-Type", CONTENT_TYPE}, {"Content-Length", "0"}}, "400 请求体为空"},
      {"length -5", {{"Content-Type", CONTENT_TYPE}, {"Content-Length", "-5"}}, "400 请求体为空"},
      {"too big before boundary",
       {{"Content-Type", "multipart/form-data"}, {"Content-Length", too_big}},
       "413 上传文件总大小超过 1 GB 限制"},
      {"huge length",
       {{"Content-Type", CONTENT_TYPE}, {"Content-Length", "99999999999999999999999"}},
       "413 上传文件总大小超过 1 GB 限制"},
      {"first length counts",
       {{"Content-Type", CONTENT_TYPE}, {"Content-Length", "0"}, {"Content-Length", "10"}},
       "400 请求体为空"},
      {"no boundary",
       {{"Content-Type", "multipart/form-data"}, {"Content-Length", "10"}},
       "400 multipart/form-data 缺少有效 boundary"},
      {"boundary inside another name",
       {{"Content-Type", "multipart/form-data; xboundary=a"}, {"Content-Length", "10"}},
       "400 multipart/form-data 缺少有效 boundary"},
      {"empty boundary",
       {{"Content-Type", "multipart/form-data; boundary=;"}, {"Content-Length", "10"}},
       "400 multipart/form-data 缺少有效 boundary"},
      {"non-ASCII boundary",
       {{"Content-Type", "multipart/form-data; boundary=ab\xC3\xA9"}, {"Content-Length", "10"}},
       "plain: ASCII encoding cannot represent the characters at positions 2-3 of the boundary"},
      {"one non-ASCII byte",
       {{"Content-Type", "multipart/form-data; boundary=a\xE9z"}, {"Content-Length", "10"}},
       "plain: ASCII encoding cannot represent the character 0xe9 at position 1 of the boundary"},
  };
  for (const auto& c : cases) {
    test::StringBodyReader reader("--a\r\n\r\n--a--");
    Request request;
    request.headers = c.headers;
    request.body = &reader;
    EXPECT_EQ(failure_of([&] {
                // The folder does not exist and is not missed, since the cases fail before a file
                // would be created.
                parse_multipart(request, {"never-made", 0, {}});
              }),
              c.expected)
        << c.name;
    EXPECT_EQ(reader.bytes_read(), 0u) << c.name;
  }
}

TEST(MultipartReader, FindsBoundaryByThePattern) {
  // The name has to stand at the start or behind a semicolon and blanks, with "=" and the value
  // following directly: a comma before it, or a blank on either side of "=", finds nothing. A bare
  // value ends at a blank or a semicolon. Quotes come off when they enclose at least one
  // character, so an empty pair and an unterminated quote stay part of the boundary.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data;boundary=abc def", "abc"},
      {"multipart/form-data; charset=x;\t boundary=abc;x=y", "abc"},
      {"boundary=first; boundary=second", "first"},
      {"multipart/form-data; boundary=\"\"", "\"\""},
      {"multipart/form-data; boundary=\"unterminated", "\"unterminated"},
      {"multipart/form-data; xboundary=a; boundary=b", "b"},
      {"multipart/form-data; boundary =a", ""},
      {"multipart/form-data; boundary= a", ""},
      {"multipart/form-data, boundary=a", ""},
  };
  for (const auto& [content_type, boundary] : cases) {
    EXPECT_EQ(find_boundary(content_type), boundary) << content_type;
  }
}

TEST(MultipartReader, AcceptsMixedCaseTypeWithQuotedBoundary) {
  // The blank belongs to the boundary, so the delimiter is "--q b". The body ends right behind the
  // closing dashes, without a line end.
  const std::string body =
      "--q b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--q b--";
  const MultipartForm form = parse(body, "Multipart/Form-Data; boundary=\"q b\"");
  EXPECT_THAT(form.fields(), ElementsAre(Pair("a", "1")));
}

TEST(MultipartReader, ReadsInBlocksOfAtMostOneMebibyteUpToContentLength) {
  // Three full blocks and 17 bytes, so the reader has to come back several times and the end does
  // not fall on a block's edge.
  const std::string payload(3 * READ_BLOCK_BYTES + 17, 'w');
  const std::string body = TestForm().file("audio", "a.wav", payload).done();
  // Gives at most 700000 bytes a call, which is less than a block, so a short read must not be
  // taken for the end of the body.
  RecordingBodyReader reader(body, 700000);
  Request request;
  request.headers = {{"Content-Type", CONTENT_TYPE},
                     {"Content-Length", std::to_string(body.size())}};
  request.body = &reader;
  const test::TempDir folder;
  const MultipartForm form = parse_multipart(request, {folder.path(), 0, {}});
  for (std::size_t size : reader.requested) {
    EXPECT_LE(size, READ_BLOCK_BYTES);
  }
  EXPECT_EQ(bytes_of(form.files().at("audio").at(0)), payload);
}

TEST(MultipartReader, GoesOnWithWhatArrivedWhenTheStreamEndsEarly) {
  const std::string sent = TestForm().text("title", "t").done();
  RecordingBodyReader reader(sent, 5);
  Request request;
  // Announces 1000 bytes more than will come. The form is complete by then, so the missing rest is
  // no failure.
  request.headers = {{"Content-Type", CONTENT_TYPE},
                     {"Content-Length", std::to_string(sent.size() + 1000)}};
  request.body = &reader;
  const test::TempDir folder;
  const MultipartForm form = parse_multipart(request, {folder.path(), 0, {}});
  EXPECT_THAT(form.fields(), ElementsAre(Pair("title", "t")));
}

TEST(MultipartReader, RejectsIncompleteBoundaryStructure) {
  // A form needs at least one delimiter ahead of its closing one, and the last piece has to begin
  // with the closing dashes: "--XyZ x--" ends in dashes but has other text before them.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"only the closing delimiter", "--XyZ--\r\n"},
      {"closing delimiter missing", TestForm().text("a", "1").body},
      {"last piece not a closing", TestForm().text("a", "1").text("b", "2").body + "--XyZ\r\n"},
      {"no delimiter at all", "hello"},
      {"closing after other text", TestForm().text("a", "1").body + "--XyZ x--"},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_EQ(failure_of([&] { parse(body); }), "400 multipart/form-data boundary 不完整") << name;
  }
}

TEST(MultipartReader, SplitsAtEveryDelimiterAndAppliesPartRules) {
  // The boundary splits wherever it stands, with or without a line end before it, so "glued" ends
  // right at it. Pieces without a blank line, such as " ignored" and "nosep", are skipped, and
  // stray line ends ahead of a part's headers do no harm. A closing delimiter in the middle does
  // not end the form: "late" counts because another closing delimiter follows, and what stands
  // behind that last one is dropped.
  const std::string body =
      "preamble --XyZ ignored"
      "--XyZ\r\n\r\n\n\rContent-Disposition: form-data; name=\"leading\"\r\n\r\nv1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"glued\"\r\n\r\nno line end before"
      "--XyZ\r\nContent-Disposition: form-data; name=\"lf\"\r\n\r\nonly lf\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"bin\"; filename=\"b\"\r\n\r\n\r\nx\r\n\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"nosep\"\r\nvalue without blank line\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"blank\"\r\n\r\n \t\r\n\xE3\x80\x80 \r\n"
      "--XyZ--\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nafter closing\r\n"
      "--XyZ--   \r\n\t--epilogue";
  const MultipartForm form = parse(body);
  // Fields are expected in the order of their names, not of their arrival. The one called "blank"
  // held just blanks, line ends and an ideographic space, all of which are trimmed away.
  EXPECT_THAT(form.fields(), ElementsAre(Pair("blank", ""), Pair("glued", "no line end before"),
                                         Pair("late", "after closing"), Pair("leading", "v1"),
                                         Pair("lf", "only lf")));
  // One line end belongs to the delimiter and is cut; the others are content, so "\r\nx\r\n\r\n"
  // is stored as "\r\nx\r\n". Files are not trimmed as text is.
  EXPECT_EQ(bytes_of(form.files().at("bin").at(0)), "\r\nx\r\n");
}

TEST(MultipartReader, KeepsFilesInArrivalOrderAndLastTextWins) {
  // The name "audio" is used for two files and a text, which do not get in each other's way. The
  // second title replaces the first, and its blanks, the ideographic space among them, are
  // trimmed.
  const std::string body = TestForm()
                               .file("audio", "a.wav", "AAAA")
                               .text("title", "first")
                               .file("audio", "b.wav", "BB")
                               .text("title", "  second\xE3\x80\x80")
                               .text("audio", "text under a file name")
                               .done();
  const MultipartForm form = parse(body);
  EXPECT_THAT(form.files().at("audio"),
              ElementsAre(AllOf(Field(&FormFile::file_name, "a.wav"), ResultOf(bytes_of, "AAAA")),
                          AllOf(Field(&FormFile::file_name, "b.wav"), ResultOf(bytes_of, "BB"))));
  EXPECT_THAT(form.fields(),
              ElementsAre(Pair("audio", "text under a file name"), Pair("title", "second")));
}

// Each file is written into the folder as it arrives, with the digests of its content and of each
// storage part; a file begun after the closing delimiter is no part of the form and goes again.
TEST(MultipartReader, WritesEachFileIntoTheFolderWithItsDigests) {
  std::string payload(3 * TEST_PART_SIZE + 5, '\0');
  // The pattern repeats after 251 bytes, which does not divide the part size, so the parts begin
  // at different points of it and digests in the wrong order would show.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
  const std::string body =
      TestForm().file("audio", "a.wav", payload).file("cover", "c.png", "").done() +
      "Content-Disposition: form-data; name=\"late\"; filename=\"e.bin\"\r\n\r\nEPILOGUE";
  const test::TempDir folder;
  test::FakeRequest request(
      "POST", "/drafts",
      {{"Content-Type", CONTENT_TYPE}, {"Content-Length", std::to_string(body.size())}}, body);
  std::uint64_t written = 0;
  // The callback receives byte counts, which are added up and compared with the size of the files
  // below.
  const MultipartForm form = parse_multipart(
      request.request, {folder.path(), TEST_PART_SIZE, [&](std::uint64_t n) { written += n; }});

  ASSERT_THAT(form.files(), ElementsAre(Pair("audio", ::testing::SizeIs(1)),
                                        Pair("cover", ::testing::SizeIs(1))));
  const FormFile& audio = form.files().at("audio").at(0);
  EXPECT_EQ(audio.path, folder.path() / "form-1");
  EXPECT_EQ(audio.size, payload.size());
  EXPECT_EQ(audio.digests.content, md5(payload));
  EXPECT_EQ(audio.digests.part_size, TEST_PART_SIZE);
  // Three full parts and a rest of five bytes make four.
  ASSERT_EQ(audio.digests.parts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The view is cut at its end, so the last digest covers just the five bytes that remain.
    EXPECT_EQ(audio.digests.parts[i],
              md5(std::string_view(payload).substr(i * TEST_PART_SIZE, TEST_PART_SIZE)));
  }
  const FormFile& cover = form.files().at("cover").at(0);
  EXPECT_EQ(cover.size, 0u);
  EXPECT_EQ(cover.digests.content, md5(""));
  // An empty file has the MD5 of empty content but no part, not one part of length 0.
  EXPECT_TRUE(cover.digests.parts.empty());
  // The cover adds nothing, and the eight bytes of "EPILOGUE" are not counted although a file was
  // begun for them.
  EXPECT_EQ(written, payload.size());
  EXPECT_EQ(test::entries_starting_with(folder.path(), ""),
            (std::vector<std::string>{"form-1", "form-2"}));
}

// The form's text is held in memory, so it is bounded: header blocks and text parts together.
// Only a part that ends before the last delimiter counts; a piece with no header end is skipped
// whatever its size, as is anything after the closing delimiter.
struct FormTextCase {
  std::string_view name;
  std::string body;
  std::string expected;
};

// Each case is cut every way `parse` knows, which takes long for bodies this size: the refused and
// the accepted cases are two tests so that the test shards run them side by side.
TEST(MultipartReader, BoundsTheFormsText) {
  // As long as the limit by itself, so the part's own header block takes the total over it. The
  // row that must pass drops 200 characters, which leaves room for those headers.
  const std::string big(MAX_FORM_TEXT_BYTES, 'x');
  const std::string refused = "413 表单文字字段与分段头总大小超过 4 MB 限制";
  // Text is counted over all the parts, so two halves are refused just as one whole is, and a long
  // header line weighs as much as a long value. In the row with the unknown charset the size
  // failure belongs to the earlier part and is the one reported.
  const std::vector<FormTextCase> cases = {
      {"text part", TestForm().text("a", big).done(), refused},
      {"texts together",
       TestForm()
           .text("a", big.substr(0, big.size() / 2))
           .text("b", big.substr(big.size() / 2))
           .done(),
       refused},
      {"header block", TestForm().raw("--XyZ\r\nX-Long: " + big + "\r\n\r\ndata\r\n").done(),
       refused},
      {"part failing before the closing goes first",
       TestForm().text("a", big).text("t", "x", "text/plain; charset=x-foo").done(), refused},
      {"just under", TestForm().text("a", big.substr(0, big.size() - 200)).done(), "ok"},
  };
  for (const FormTextCase& c : cases) {
    EXPECT_EQ(failure_of([&] { parse(c.body); }), c.expected) << c.name;
  }
}

TEST(MultipartReader, DoesNotCountWhatIsNoPartAsText) {
  const std::string big(MAX_FORM_TEXT_BYTES, 'x');
  // The file carries twice the limit and still passes, because its bytes go into the folder and
  // not into the form's text.
  const std::vector<FormTextCase> cases = {
      {"piece without a header end", TestForm().raw("--XyZ\r\n" + big + "\r\n").done(), "ok"},
      {"file part", TestForm().file("f", "f.bin", big + big).done(), "ok"},
      {"after the closing delimiter",
       TestForm().text("a", "1").done() + "Content-Disposition: form-data; name=\"b\"\r\n\r\n" +
           big,
       "ok"},
  };
  for (const FormTextCase& c : cases) {
    EXPECT_EQ(failure_of([&] { parse(c.body); }), c.expected) << c.name;
  }
}

// A failure of the folder (here: it is gone) is the form's failure, ahead of a broken structure,
// and only once the whole body has been read.
TEST(MultipartReader, FolderFailureComesFirstAndAfterTheWholeBody) {
  // Uses `body` without done(), so the closing delimiter is missing too and the test shows which
  // of the two failures is reported.
  const std::string body = TestForm().file("audio", "a.wav", std::string(100000, 'a')).body;
  test::StringBodyReader reader(body);
  Request request;
  request.headers = {{"Content-Type", CONTENT_TYPE},
                     {"Content-Length", std::to_string(body.size())}};
  request.body = &reader;
  const test::TempDir folder;
  const std::string failure = failure_of([&] {
    // No directory of this name was made in the temporary folder, so creating the first file
    // fails.
    parse_multipart(request, {folder.path() / "gone", 0, {}});
  });
  // Just the beginning is compared, as the rest depends on the path and on the system's message.
  EXPECT_THAT(failure, ::testing::StartsWith("plain: filesystem error: cannot create file: "));
  EXPECT_EQ(reader.bytes_read(), body.size());
}

TEST(MultipartReader, TellsFilesFromTextFieldsByTheirNames) {
  struct Case {
    std::string_view name;
    std::string headers;         // after "--XyZ\r\n"
    std::string_view file_name;  // "<text>" for a text field, "<skipped>" for nothing
  };
  // A filename that is blank or empty makes the part a text field, even when Content-Type offers a
  // name, while "." is a file whose name reduces to nothing. In quotes a backslash escapes the
  // next character, so C:\Music\Album\a.wav loses its separators, and then its drive, and becomes
  // MusicAlbuma.wav; doubled or outside quotes the backslashes survive and separate folders.
  // Trimming comes before the reduction to the last component, so "  dir/ a.wav " leaves " a.wav"
  // with its inner blank.
  const std::vector<Case> cases = {
      {"raw UTF-8 name", "Content-Disposition: form-data; name=\"f\"; filename=\"中文.wav\"",
       "中文.wav"},
      {"invalid UTF-8 in name",
       "Content-Disposition: form-data; name=\"f\"; filename=\"a\xFF.wav\"", "a\xEF\xBF\xBD.wav"},
      {"slash path", "Content-Disposition: form-data; name=\"f\"; filename=\"dir/sub/a.wav\"",
       "a.wav"},
      {"doubled backslashes",
       "Content-Disposition: form-data; name=\"f\"; filename=\"C:\\\\Music\\\\Album\\\\a.wav\"",
       "a.wav"},
      {"single backslashes in quotes",
       "Content-Disposition: form-data; name=\"f\"; filename=\"C:\\Music\\Album\\a.wav\"",
       "MusicAlbuma.wav"},
      {"bare token with backslashes",
       "Content-Disposition: form-data; name=f; filename=C:\\Music\\a.wav", "a.wav"},
      {"dot reduces to nothing", "Content-Disposition: form-data; name=\"f\"; filename=\".\"", ""},
      {"blank name", "Content-Disposition: form-data; name=\"f\"; filename=\" \xE3\x80\x80 \"",
       "<text>"},
      {"empty filename", "Content-Disposition: form-data; name=\"f\"; filename=\"\"", "<text>"},
      {"content type name",
       "Content-Disposition: form-data; name=\"f\"\r\nContent-Type: audio/wav; name=\"x.wav\"",
       "x.wav"},
      {"empty filename wins over content type name",
       "Content-Disposition: form-data; name=\"f\"; filename=\"\"\r\nContent-Type: audio/wav; "
       "name=\"x.wav\"",
       "<text>"},
      {"trimmed before reduction",
       "Content-Disposition: form-data; name=\"f\"; filename=\"  dir/ a.wav \"", " a.wav"},
      {"no name", "Content-Disposition: form-data; filename=\"a.wav\"", "<skipped>"},
      {"empty name", "Content-Disposition: form-data; name=\"\"; filename=\"a.wav\"", "<skipped>"},
      {"attachment", "Content-Disposition: attachment; name=\"f\"; filename=\"a.wav\"",
       "<skipped>"},
      {"no disposition", "Content-Type: audio/wav; name=\"x.wav\"", "<skipped>"},
      {"disposition type in any case", "content-DISPOSITION:  Form-Data ; NAME=f; FileName=a.wav",
       "a.wav"},
  };
  for (const auto& c : cases) {
    const MultipartForm form = parse("--XyZ\r\n" + c.headers + "\r\n\r\nDATA\r\n--XyZ--");
    if (c.file_name == "<skipped>") {
      // A skipped part must not turn up on the other side either, so both collections are checked.
      EXPECT_TRUE(form.files().empty() && form.fields().empty()) << c.name;
    } else if (c.file_name == "<text>") {
      EXPECT_TRUE(form.files().empty()) << c.name;
      EXPECT_THAT(form.fields(), ElementsAre(Pair("f", "DATA"))) << c.name;
    } else {
      EXPECT_TRUE(form.fields().empty()) << c.name;
      // Ends the test if the file is missing, since the lookups below would throw without naming
      // the case.
      ASSERT_EQ(form.files().count("f"), 1u) << c.name;
      EXPECT_EQ(form.files().at("f").at(0).file_name, c.file_name) << c.name;
      EXPECT_EQ(bytes_of(form.files().at("f").at(0)), "DATA") << c.name;
    }
  }
}

TEST(MultipartReader, FinalPathComponentFollowsWindowsRules) {
  // A root is no component: "C:", "/" and "//server/share" give an empty name, while "\\server"
  // without a share is an ordinary one. A single character before the colon is taken as a drive,
  // even 中 with its three bytes, and just the first colon counts, so "a:b:c.wav" gives "b:c.wav".
  // Slashes and "." at the end are passed over, which leaves "dir" of "dir/./.", but ".." is kept.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"a.wav", "a.wav"},
      {"dir/sub/a.wav", "a.wav"},
      {"C:\\Users\\me\\a.wav", "a.wav"},
      {"C:a.wav", "a.wav"},
      {"中:a.wav", "a.wav"},
      {"\\\\server\\share\\dir\\a.wav", "a.wav"},
      {"//server/share", ""},
      {"\\\\server", "server"},
      {"dir/a.wav/", "a.wav"},
      {"dir/./.", "dir"},
      {"dir/..", ".."},
      {"C:", ""},
      {"/", ""},
      {"a:b:c.wav", "b:c.wav"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(final_path_component(name), expected) << name;
  }
}

TEST(MultipartReader, DecodesTextPartsByTheirCharset) {
  // C4 E3 BA C3 is 你好 in GB18030, and E9 is é in Latin-1, which becomes C3 A9. A part without a
  // charset, or with an empty or non-ASCII one, is read as UTF-8, where the unfinished sequence E4
  // B8 turns into a single U+FFFD. The file has to stay out of the fields.
  const std::string body = TestForm()
                               .text("gb", "\xC4\xE3\xBA\xC3", "text/plain; charset=GB18030")
                               .text("latin", "caf\xE9", "text/plain; charset=\"latin-1\"")
                               .text("bad", "a\xE4\xB8z", "text/plain")
                               .text("empty", "\xE4\xB8\xAD", "text/plain; charset=\"\"")
                               .text("wide", "\xE4\xB8\xAD", "text/plain; charset=\"\xE4\xB8\xAD\"")
                               .file("file", "f.txt", "\xFF")
                               .done();
  const MultipartForm form = parse(body);
  EXPECT_THAT(form.fields(),
              ElementsAre(Pair("bad", "a\xEF\xBF\xBDz"), Pair("empty", "中"), Pair("gb", "你好"),
                          Pair("latin", "caf\xC3\xA9"), Pair("wide", "中")));
}

TEST(MultipartReader, UnknownCharsetFailsOnlyForTextPartsAndAfterStructureChecks) {
  // The name comes back in lower case in the failure, X-Foo as x-foo.
  const std::string unknown_text = TestForm().text("t", "x", "text/plain; charset=X-Foo").done();
  EXPECT_EQ(failure_of([&] { parse(unknown_text); }), "plain: unknown encoding: x-foo");

  // A suffix such as //IGNORE, which iconv would take as an instruction, has to be treated as part
  // of an unknown name.
  const std::string unsafe_names =
      TestForm().text("t", "x", "text/plain; charset=\"utf-8//IGNORE\"").done();
  EXPECT_EQ(failure_of([&] { parse(unsafe_names); }), "plain: unknown encoding: utf-8//ignore");

  // The content of a file is not decoded, so its charset is not looked up and cannot fail.
  const std::string file_part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
      "Content-Type: text/plain; charset=x-foo\r\n\r\nDATA\r\n--XyZ--";
  EXPECT_EQ(failure_of([&] { parse(file_part); }), "ok");

  // The structure is checked over the whole body before a part's failure is reported.
  const std::string both = TestForm().text("t", "x", "text/plain; charset=x-foo").body;
  EXPECT_EQ(failure_of([&] { parse(both); }), "400 multipart/form-data boundary 不完整");
}

TEST(MultipartReader, ReadsFormsWrittenByCurl) {
  const MultipartForm form = parse_captured("curl_release.http");
  // The fields are listed by name, so lyrics comes first whatever order they were sent in.
  EXPECT_THAT(form.fields(), ElementsAre(Pair("lyrics", "你好，世界"), Pair("singers", "[1,2]"),
                                         Pair("title", "夜曲")));
  const auto& audio = form.files().at("audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].file_name, "中文 歌曲.wav");
  // 44 bytes of head and the eight bytes compared below, "\r\n--\r\n\r\n". They look like the
  // start of a delimiter without its boundary and must stay in the file.
  EXPECT_EQ(audio[0].size, 52u);
  EXPECT_EQ(bytes_of(audio[0]).substr(0, 4), "RIFF");
  EXPECT_EQ(bytes_of(audio[0]).substr(44), "\r\n--\r\n\r\n");
  EXPECT_EQ(audio[1].file_name, "b.wav");
  // The length is given because the content holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(bytes_of(audio[1]), std::string_view("RIFF\x04\x00\x00\x00WAVE", 12));
  EXPECT_EQ(form.files().at("cover").at(0).file_name, "封面 图.png");
  EXPECT_EQ(bytes_of(form.files().at("cover").at(0)),
            std::string_view("\x89PNG\r\n\x1a\n\x00\x00", 10));

  // curl doubles backslashes and writes quotes as %22.
  const MultipartForm quoted = parse_captured("curl_quoted_names.http");
  // The %22 is kept as it came: percent signs are decoded in extended parameters, not in plain
  // quoted names.
  EXPECT_EQ(quoted.files().at("audio").at(0).file_name, "a %22q%22.wav");
  EXPECT_THAT(quoted.fields(), ElementsAre(Pair("note", "x")));
}

TEST(MultipartReader, ReadsExtendedAndContinuedParametersFromAMailLibrary) {
  const MultipartForm form = parse_captured("mail_library_rfc2231.http");
  const auto& audio = form.files().at("audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].file_name, "中文 歌曲.wav");
  // Eight times six characters make a stem of 48, so the name shows whether the sections of a long
  // parameter are all found and joined in order.
  std::string long_name;
  for (int i = 0; i < 8; ++i) long_name += "很长的文件名";
  EXPECT_EQ(audio[1].file_name, long_name + ".wav");
  EXPECT_EQ(bytes_of(audio[1]), std::string_view("RIFF\x04\x00\x00\x00WAV2", 12));
  EXPECT_EQ(form.files().at("contract").at(0).file_name, "合同.pdf");
  EXPECT_THAT(form.fields(), ElementsAre(Pair("lyrics", "歌词")));
}

TEST(MultipartReader, ReadsTheReleaseFormWrittenByChromium) {
  // The demo page's release form as chromium 156's FormData wrote it.
  const MultipartForm form = parse_captured("chromium_release.http");
  // Goes one step beyond the parser, so the field names the page sends are checked against the
  // ones the draft code looks for.
  const DraftFields fields = draft_fields_from_form(form.fields());
  EXPECT_EQ(fields.song_name, "晚风");
  EXPECT_EQ(fields.album_name, "晚风与晨光");
  EXPECT_EQ(fields.artist, "林夕，周深");
  EXPECT_EQ(fields.subtitle, "");
  EXPECT_EQ(fields.brand, "");
  EXPECT_EQ(fields.lyricist, "林夕");
  EXPECT_EQ(fields.composer, "");
  EXPECT_EQ(fields.issue_remark, "首发于 Norta");
  EXPECT_EQ(fields.lyrics_mode, "txt-fill");
  EXPECT_EQ(fields.audio_count, "2");
  EXPECT_EQ(fields.languages, "9,3");
  // Takes the artist text, two names here, together with the selection sent beside it, and must
  // find an entry for both.
  const std::vector<SingerValue> picks =
      selected_hikoon_singers(fields.artist, fields.selected_artists);
  // The lines below index the first two entries, so the test stops here if there are fewer.
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0]["singer_id"], "20417");
  EXPECT_EQ(picks[1]["singer_name"], "周深");

  // Raw UTF-8 file names arrive intact; a quotation mark arrives as chromium escapes it.
  const auto& audio = form.files().at("audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].file_name, "晚风（Live）.wav");
  // A head of 44 bytes and the sound data, 128 bytes in this file and 64 in the next; a line end
  // cut wrongly at the end of a part would change the sum.
  EXPECT_EQ(audio[0].size, 44u + 128u);
  EXPECT_EQ(bytes_of(audio[0]).substr(0, 4), "RIFF");
  EXPECT_EQ(audio[1].file_name, "晨光 -02.wav");
  EXPECT_EQ(audio[1].size, 44u + 64u);
  EXPECT_EQ(form.files().at("cover").at(0).file_name, "封面 图.png");
  EXPECT_EQ(form.files().at("lyrics").at(0).file_name, "晚风 带人声.txt");
  // The line ends inside the file and the one at its very end are content and come through
  // unchanged.
  EXPECT_EQ(bytes_of(form.files().at("lyrics").at(0)), "晚风\n词：林夕\n\n晚风吹过\n轻轻地唱\n");
  EXPECT_EQ(form.files().at("contract").at(0).file_name, "授权合同 %22终版%22.pdf");
  EXPECT_EQ(bytes_of(form.files().at("contract").at(0)), "%PDF-1.4\n%%EOF\n");
}

// The release form other tests and the benchmarks build: its files streamed by the caller give
// the same bytes as the whole form, and the reader finds the page's fields and files in them.
TEST(MultipartReader, ReadsTheReleaseFormTheTestsBuildWholeOrStreamed) {
  test::FormBuilder form;
  // take() hands over what was added since the last call, so the caller can put a file's bytes
  // behind its head and let the builder go on with the next part.
  std::string streamed = form.field("songName", "晴天")
                             .field("artist", "林夕")
                             .field("selectedArtists", test::PICKED_ARTISTS)
                             .file_head("audio", "A.wav")
                             .take();
  streamed += "RIFF-A" + form.file_head("audio", "B.wav").take() + "RIFF-B";
  streamed += form.file("cover", "cover.png", "PNG").file_head("contract", "合同.pdf").take();
  streamed += "%PDF" + form.end().take();
  // Compared to the byte, so a streamed form and a whole one can stand in for each other in the
  // tests that use them.
  EXPECT_EQ(streamed, test::release_form({.audio = {{"A.wav", "RIFF-A"}, {"B.wav", "RIFF-B"}}}));

  // Uses the builder's own content type, which has to name the boundary it wrote between the
  // parts.
  const MultipartForm parsed = parse(streamed, test::form_content_type());
  EXPECT_THAT(parsed.fields(),
              ElementsAre(Pair("artist", "林夕"), Pair("selectedArtists", test::PICKED_ARTISTS),
                          Pair("songName", "晴天")));
  EXPECT_THAT(
      parsed.files().at("audio"),
      ElementsAre(AllOf(Field(&FormFile::file_name, "A.wav"), ResultOf(bytes_of, "RIFF-A")),
                  AllOf(Field(&FormFile::file_name, "B.wav"), ResultOf(bytes_of, "RIFF-B"))));
  EXPECT_EQ(bytes_of(parsed.files().at("contract").at(0)), "%PDF");
}

}  // namespace
}  // namespace norta
