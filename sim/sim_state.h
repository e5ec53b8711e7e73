// The simulator's private state, shared by the server and every route module.
//
// One plain struct behind one mutex. Route handlers run on connection threads: a handler locks
// `mutex` for every read or write of a member below (never while sleeping or doing I/O) and
// must not call back into the server with the lock held. `base_url` is written once before
// serving starts and is read-only afterwards, so it may be read without the lock.
//
// Route modules add their own members in their own section below.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "sim/draft_state.h"
#include "sim/hikoon_sim.h"
#include "sim/storage_state.h"

namespace norta::sim {

// Recorded bodies larger than this are kept empty; handlers always see the whole body.
inline constexpr std::size_t RECORDED_BODY_LIMIT = std::size_t{1} << 20;

// The demo artist catalogue (artist_routes.cpp): shared names, ids as numbers or texts under
// "singer_id" or "tmeSingerId", and a row without any id.
std::vector<Json> demo_singer_rows();

struct HikoonSim::State {
  std::mutex mutex;
  std::string base_url;  // written before serving, read-only afterwards

  // -- server: recording and faults
  std::vector<RecordedRequest> requests;
  std::vector<Fault> faults;

  // -- holds (Fault::hold), by name; `hold_signal` is notified under `mutex` at every change
  struct Hold {
    std::size_t reached = 0;  // requests that came to the hold, released or not
    bool released = false;
  };
  std::map<std::string, Hold, std::less<>> holds;
  bool holds_closed = false;  // the simulator is stopping: no request is held any longer
  std::condition_variable hold_signal;

  // -- hikoon routes: login page and list call
  std::string cookie = DEMO_COOKIE;            // the one cookie Hikoon accepts
  std::string csrf_token = DEMO_CSRF_TOKEN;    // the token its login page hands out
  std::optional<std::string> login_page;       // replaces the login page for every cookie
  std::vector<std::string> login_set_cookies;  // Set-Cookie values sent with the login page
  // Rows of the draft list ("data"."list"), in order; each an object with at least "id". A row
  // whose id names a created draft matches a keyword by that draft's names (SimDraft::names).
  std::vector<Json> drafts;

  // -- draft routes: detail, create, update
  std::map<std::string, SimDraft> stored_drafts =
      seeded_template_drafts(DEFAULT_COMPLETE_TEMPLATE);  // by id text form
  std::vector<Json> create_bodies;                        // parsed, in order
  std::vector<Json> update_bodies;                        // parsed, in order
  DraftStoreFaults draft_store_faults;
  std::int64_t next_album_id = FIRST_CREATED_ALBUM_ID;
  std::int64_t next_song_id = 21000001;
  std::int64_t next_song_part_id = 1900001;  // ids of "origins", "recording", "lyrics", "composing"

  // -- artist routes: the artist catalogue that GET /legal/new-issue/singer-query searches
  std::vector<Json> singers = demo_singer_rows();  // rows as Hikoon stores them, in order
  bool singers_in_paginator = false;  // answer rows in "data"."data" instead of "data"."list"

  // -- upload and object store routes: credentials, objects, multipart uploads, registrations
  std::vector<SimStorageCredential> storage_credentials;  // every set handed out, in order
  std::map<std::string, SimStoredObject> stored_objects;  // by bucket + "/" + key
  std::map<std::string, std::shared_ptr<SimMultipartUpload>> multipart_uploads;  // by upload id
  std::vector<std::string> aborted_uploads;  // upload ids, in order
  std::vector<Json> registrations;           // accepted saveFile records, in order
  std::int64_t next_file_id = 90001;
  std::int64_t next_upload_number = 1;
  std::map<std::string, SimPartsInFlight> parts_in_flight;  // by upload id
  // Every upload initiated, in order: (upload id, bucket + "/" + key).
  std::vector<std::pair<std::string, std::string>> initiated_uploads;
};

}  // namespace norta::sim
