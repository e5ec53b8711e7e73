/*
 * Appends multipart text to one buffer that take() empties, so a form can be produced whole or in
 * pieces. Each part starts with a delimiter line and ends with a line break; for a streamed file
 * that break is owed until the next part or end(). The release form is a list of parts run through
 * the same builder. Names and values go in unescaped, so they must not contain quotes, line breaks
 * or the boundary where those would end them early.
 */
#include "support/release_form.h"

namespace norta::test {

std::string form_content_type(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

// Leaves the header line unfinished, so that field() can close it and file_head() can add the file
// name first.
void FormBuilder::open_part(std::string_view name) {
  if (std::exchange(file_open_, false)) text_ += "\r\n";
  // A delimiter is two dashes plus the boundary: "----nortaTestForm" appears in the body with six
  // dashes.
  text_ += "--";
  text_ += boundary_;
  text_ += "\r\nContent-Disposition: form-data; name=\"";
  text_ += name;
  text_ += '"';
}

FormBuilder& FormBuilder::field(std::string_view name, std::string_view value) {
  open_part(name);
  text_ += "\r\n\r\n";
  text_ += value;
  text_ += "\r\n";
  return *this;
}

FormBuilder& FormBuilder::file(std::string_view name, std::string_view file_name,
                               std::string_view bytes, std::string_view content_type) {
  file_head(name, file_name, content_type);
  // The bytes and their line break follow right here, so nothing is owed to the next part.
  file_open_ = false;
  text_ += bytes;
  text_ += "\r\n";
  return *this;
}

FormBuilder& FormBuilder::part(const FormPart& part) {
  return part.file_name.empty() ? field(part.name, part.content)
                                : file(part.name, part.file_name, part.content);
}

FormBuilder& FormBuilder::parts(const std::vector<FormPart>& parts) {
  for (const FormPart& each : parts) part(each);
  return *this;
}

FormBuilder& FormBuilder::file_head(std::string_view name, std::string_view file_name,
                                    std::string_view content_type) {
  open_part(name);
  text_ += "; filename=\"";
  text_ += file_name;
  text_ += "\"\r\nContent-Type: ";
  text_ += content_type;
  text_ += "\r\n\r\n";
  // The line break after the content has to wait until the caller has written the bytes, so it
  // comes with the next take().
  file_open_ = true;
  return *this;
}

FormBuilder& FormBuilder::end() {
  if (std::exchange(file_open_, false)) text_ += "\r\n";
  // The two dashes after the boundary mark the end; without them a parser would expect another
  // part.
  text_ += "--";
  text_ += boundary_;
  text_ += "--\r\n";
  return *this;
}

std::vector<FormPart> release_parts(const Release& release) {
  std::vector<FormPart> parts = {{"songName", release.song_name},
                                 {"artist", release.artist},
                                 {"selectedArtists", release.selected_artists}};
  // The order matters: extra fields come after the three fixed ones and before the first file, and
  // `more` stays last.
  for (const auto& [name, value] : release.fields) parts.emplace_back(name, value);
  for (const auto& [file_name, bytes] : release.audio)
    parts.emplace_back("audio", bytes, file_name);
  parts.emplace_back("cover", release.cover, "cover.png");
  parts.emplace_back("contract", release.contract, "合同.pdf");
  parts.insert(parts.end(), release.more.begin(), release.more.end());
  return parts;
}

std::string release_form(const Release& release, std::string_view boundary) {
  return FormBuilder(boundary).parts(release_parts(release)).end().take();
}

}  // namespace norta::test
