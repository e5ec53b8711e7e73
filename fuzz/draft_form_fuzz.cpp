// libFuzzer target: the release form through the draft route's checks before any Hikoon call. The
// body is read with parse_multipart, its text fields become DraftFields, and the artist picks are
// checked against the performers (selected_hikoon_singers). The first line of the input is the
// Content-Type value, the rest is the body; Content-Length is the body's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "drafts/artist_selection.h"
#include "drafts/draft_fields.h"
#include "drafts/field_rules.h"
#include "form_input.h"
#include "service/multipart_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norta::fuzz::FormInput input(data, size);
  norta::Request& request = input.request();
  const norta::fuzz::InputFolder folder;

  norta::MultipartForm form;
  try {
    form = norta::parse_multipart(request, {folder.path(), norta::fuzz::FUZZ_PART_SIZE, {}});
  } catch (const std::exception&) {
    return 0;  // a refused form; crashes, leaks and undefined behaviour are what this looks for
  }
  const norta::DraftFields fields = norta::draft_fields_from_form(form.fields());
  // A field the form sends keeps its text; an absent one takes its default.
  const auto sent = form.fields().find("artist");
  if ((sent == form.fields().end() ? std::string() : sent->second) != fields.artist) {
    __builtin_trap();
  }
  if (fields.song_name.empty() || fields.artist.empty()) return 0;
  try {
    const std::vector<norta::SingerValue> singers =
        norta::selected_hikoon_singers(fields.artist, fields.selected_artists);
    // One singer per performer, never none.
    if (singers.empty() || singers.size() != norta::split_release_artists(fields.artist).size()) {
      __builtin_trap();
    }
  } catch (const std::exception&) {
    // Unconfirmed or invalid picks are refusals with fixed messages.
  }
  return 0;
}
