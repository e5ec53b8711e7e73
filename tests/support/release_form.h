// multipart/form-data bodies as the web page sends them, for tests and benchmarks: a builder of
// fields and file parts under one boundary, and the release form (the song's fields, the audio
// files, the cover and the contract) built with it. Bodies that are deliberately malformed are
// written by hand where they are used, not here.
//
//   const std::string body = test::release_form({.audio = {{"晴天.wav", "RIFF"}}});
//   request.headers = {{"Content-Type", test::form_content_type()}};
//
// A file too large to hold is streamed: file_head() leaves its bytes to the caller.
//
//   test::FormBuilder form(BOUNDARY);
//   out << form.field("songName", "晴天").file_head("audio", "晴天.wav").take();
//   ... write the audio bytes to out ...
//   out << form.end().take();
//
// Value types without shared state; std only, so the benchmarks compile it too.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norta::test {

// The boundary of the forms built here unless a caller names another.
inline constexpr std::string_view FORM_BOUNDARY = "----nortaTestForm";
// The one artist picked for 林夕, as the page sends it in selectedArtists.
inline constexpr std::string_view PICKED_ARTISTS =
    R"([{"requested_name": "林夕", "singer_id": 10086}])";

// "multipart/form-data; boundary=…", the request's Content-Type for a form under `boundary`.
std::string form_content_type(std::string_view boundary = FORM_BOUNDARY);

struct FormPart {
  FormPart(std::string part_name, std::string part_content, std::string part_file_name = "")
      : name(std::move(part_name)),
        content(std::move(part_content)),
        file_name(std::move(part_file_name)) {}
  std::string name;
  std::string content;
  std::string file_name;  // a file part when set
};

class FormBuilder {
 public:
  explicit FormBuilder(std::string_view boundary = FORM_BOUNDARY) : boundary_(boundary) {}

  const std::string& boundary() const { return boundary_; }
  std::string content_type() const { return form_content_type(boundary_); }

  FormBuilder& field(std::string_view name, std::string_view value);
  // A file part with `content_type` as its Content-Type.
  FormBuilder& file(std::string_view name, std::string_view file_name, std::string_view bytes,
                    std::string_view content_type = "application/octet-stream");
  // A field, or a file part when `part.file_name` is set.
  FormBuilder& part(const FormPart& part);
  FormBuilder& parts(const std::vector<FormPart>& parts);
  // The head of a file part whose bytes the caller writes after what take() gives; the next part
  // or end() closes it.
  FormBuilder& file_head(std::string_view name, std::string_view file_name,
                         std::string_view content_type = "application/octet-stream");
  // The closing delimiter, after which the form is whole.
  FormBuilder& end();

  // The bytes built since the last take().
  std::string take() { return std::exchange(text_, {}); }

 private:
  void open_part(std::string_view name);

  std::string boundary_;
  std::string text_;
  bool file_open_ = false;
};

// A release of one song by 林夕 as the page sends it: the fields, each audio file, the cover and
// the contract, then `more` (fields or files the page adds after them).
struct Release {
  std::string song_name = "晴天";
  std::string artist = "林夕";
  std::string selected_artists = std::string(PICKED_ARTISTS);
  // Fields sent after selectedArtists and before the files (audioCount, languages).
  std::vector<std::pair<std::string, std::string>> fields = {};
  // Each audio file's name and bytes.
  std::vector<std::pair<std::string, std::string>> audio = {{"晴天.wav", "RIFF"}};
  std::string cover = "PNG";      // cover.png
  std::string contract = "%PDF";  // 合同.pdf
  std::vector<FormPart> more = {};
};

// The parts of `release` in the page's order.
std::vector<FormPart> release_parts(const Release& release = {});

// The whole body of `release` under `boundary`.
std::string release_form(const Release& release = {}, std::string_view boundary = FORM_BOUNDARY);

}  // namespace norta::test
