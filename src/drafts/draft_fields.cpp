#include "drafts/draft_fields.h"

#include <string_view>
#include <utility>

namespace norta {

DraftFields draft_fields_from_form(const FormFields& fields) {
  DraftFields draft;
  const std::pair<std::string_view, std::string*> members[] = {
      {"songName", &draft.song_name},
      {"albumName", &draft.album_name},
      {"artist", &draft.artist},
      {"subtitle", &draft.subtitle},
      {"brand", &draft.brand},
      {"lyricist", &draft.lyricist},
      {"composer", &draft.composer},
      {"issueRemark", &draft.issue_remark},
      {"lyricsMode", &draft.lyrics_mode},
      {"selectedArtists", &draft.selected_artists},
      {"audioCount", &draft.audio_count},
      {"languages", &draft.languages},
  };
  for (const auto& [name, target] : members) {
    if (const auto it = fields.find(name); it != fields.end()) *target = it->second;
  }
  return draft;
}

}  // namespace norta
