// Hikoon's login page and its draft list (rows of state.drafts, created drafts among them).
#include <algorithm>
#include <charconv>
#include <string>

#include "common/render_value.h"
#include "sim/routes.h"

namespace norta::sim {
namespace {

// Answers GET requests for two paths and returns std::nullopt for any other, so
// handle_hikoon_route claims a request by its path alone. Both handlers check the request before
// they take state.mutex. The login page picks one of three bodies from the shared state. The draft
// list copies the matching rows while it holds the lock, then cuts the asked page out of that copy
// after releasing it.
constexpr std::string_view kLoginPath = "/legal/index";
constexpr std::string_view kListPath = "/legal/new-issue/list";

std::string logged_in_page(const std::string& token) {
  return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"csrf-token\" content=\"" +
         token +
         "\">\n<title>Hikoon 版权管理</title>\n</head>\n<body><div id=\"app\"></div></body>\n"
         "</html>\n";
}

std::string login_form_page() {
  return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>登录 - Hikoon</title>\n</head>\n<body>\n<form method=\"post\" "
         "action=\"/legal/login\"><input name=\"account\"><input name=\"password\" "
         "type=\"password\"><button>登录</button></form>\n</body>\n</html>\n";
}

SimResponse login_page(const SimRequest& request, HikoonSim::State& state) {
  // header() gives an optional, so a missing User-Agent compares unequal here and is refused like
  // a wrong one.
  if (request.header("User-Agent") != "Mozilla/5.0") {
    return http_error(400, "missing or wrong header: User-Agent");
  }
  // The login page is fetched before a token exists.
  if (request.header("X-CSRF-TOKEN")) return http_error(400, "unexpected header: X-CSRF-TOKEN");

  SimResponse page = html_response(200, "");
  std::lock_guard lock(state.mutex);
  // A page set by the test wins over the cookie check. Otherwise the whole Cookie header must
  // equal state.cookie, so the same pairs in another order get the form. The form also goes out
  // with status 200; what sets it apart is that it has no csrf-token meta tag.
  if (state.login_page) {
    page.body = *state.login_page;
  } else if (request.header("Cookie") == state.cookie) {
    page.body = logged_in_page(state.csrf_token);
  } else {
    page.body = login_form_page();
  }
  // One header per value, added to whichever page was chosen; the 400 answers above return before
  // this.
  for (const std::string& value : state.login_set_cookies)
    page.headers.emplace_back("Set-Cookie", value);
  return page;
}

bool matches(const std::string& text, const std::string& keyword, bool exact) {
  return exact ? text == keyword : text.find(keyword) != std::string::npos;
}

// True when any text inside `value` equals `keyword` (exact) or contains it.
bool holds_text(const Json& value, const std::string& keyword, bool exact) {
  // Only strings can match: a keyword "310001" does not find the number 310001. Iterating an
  // object visits its values, so member names are not searched either.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return matches(text, keyword, exact);
  }
  if (value.is_structured()) {
    for (const Json& item : value) {
      if (holds_text(item, keyword, exact)) return true;
    }
  }
  return false;
}

// The created draft that `row` lists, or nullptr. With state.mutex held.
const SimDraft* created_draft(const Json& row, const HikoonSim::State& state) {
  // The pointer returned goes into state.stored_drafts, hence the need for the lock. Drafts stored
  // by put_draft or refuse_draft have no names, so their rows count as ordinary ones.
  const Json* id = find_member(row, "id");
  if (!id) return nullptr;
  const auto found = state.stored_drafts.find(render_value(*id));
  if (found == state.stored_drafts.end() || found->second.names.empty()) return nullptr;
  return &found->second;
}

// A created draft's row matches by the album and song names the draft has had; any other row
// by any text inside it.
bool row_matches(const Json& row, const SimDraft* draft, const std::string& keyword, bool exact) {
  if (!draft) return holds_text(row, keyword, exact);
  return std::any_of(draft->names.begin(), draft->names.end(),
                     [&](const std::string& name) { return matches(name, keyword, exact); });
}

SimResponse draft_list(const SimRequest& request, HikoonSim::State& state) {
  if (std::optional<SimResponse> refusal = check_standard_headers(request, state)) {
    return *refusal;
  }
  // Only the presence of these four is checked; their values do not filter the list.
  for (std::string_view name : {"scene", "load", "tab", "state"}) {
    if (!request.query(name))
      return http_error(400, "missing query parameter: " + std::string(name));
  }
  const std::optional<long> page = positive_number(request.query("page").value_or("1"));
  const std::optional<long> limit = positive_number(request.query("limit").value_or("20"));
  if (!page || !limit) return http_error(400, "bad query parameter: page or limit");
  const std::optional<std::string> keyword = request.query("keyword");
  const bool exact = request.query("match_type") == "exact";

  Json matching = Json::array();
  {
    std::lock_guard lock(state.mutex);
    for (const Json& row : state.drafts) {
      const SimDraft* draft = created_draft(row, state);
      // Applies with or without a keyword, so an unlisted created draft also stays out of the
      // total.
      if (draft && !draft->listed) continue;
      if (!keyword || keyword->empty() || row_matches(row, draft, *keyword, exact)) {
        matching.push_back(row);
      }
    }
  }
  Json list = Json::array();
  // With 45 matches, page 3 and limit 20, first is 40 and rows 40 to 44 are returned. A page past
  // the end gives an empty list, not an error.
  const auto first = static_cast<std::size_t>((*page - 1)) * static_cast<std::size_t>(*limit);
  for (std::size_t i = first; i < matching.size() && list.size() < static_cast<std::size_t>(*limit);
       ++i) {
    list.push_back(matching[i]);
  }
  Json data = Json::object();
  data["list"] = std::move(list);
  // Counts the matches on all pages, so a client can tell how many pages there are.
  data["total"] = matching.size();
  return ok_response(std::move(data));
}

}  // namespace

std::optional<SimResponse> handle_hikoon_route(SimRequest& request, HikoonSim::State& state) {
  if (request.path == kLoginPath) {
    // A known path with another method is answered here with 405 instead of being passed on as
    // std::nullopt.
    if (request.method != "GET") return http_error(405, "method not allowed");
    return login_page(request, state);
  }
  if (request.path == kListPath) {
    if (request.method != "GET") return http_error(405, "method not allowed");
    return draft_list(request, state);
  }
  return std::nullopt;
}

}  // namespace norta::sim
