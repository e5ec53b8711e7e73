#include "service/wire.h"

#include <cstdio>
#include <ctime>

#include <boost/beast/version.hpp>

#include "common/text.h"
#include "platform/clock.h"

namespace norta {
namespace {

struct ReasonEntry {
  int status;
  std::string_view phrase;
};

// The registered status codes and their phrases.
constexpr ReasonEntry REASON_PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

std::string status_line(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line.append(reason_phrase(status)).append("\r\n");
  return line;
}

}  // namespace

std::string_view reason_phrase(int status) {
  for (const auto& entry : REASON_PHRASES) {
    if (entry.status == status) return entry.phrase;
  }
  return {};
}

std::string http_date(std::chrono::system_clock::time_point time) {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm parts = utc_calendar_time(time);
  // Written by hand: strftime's day and month names follow the process locale.
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[parts.tm_wday % 7],
                parts.tm_mday, MONTHS[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

std::string server_header_value() {
  return std::string(SERVER_PRODUCT_TOKEN) + " " + BOOST_BEAST_VERSION_STRING;
}

std::string respond(const Request& request, const std::vector<std::string>& web_origins, int status,
                    const Json& body, const std::vector<Header>& headers,
                    std::chrono::system_clock::time_point now) {
  const std::string payload = status == 204 ? std::string() : write_json(body);
  std::string out = status_line(status);
  append_header(out, "Server", server_header_value());
  append_header(out, "Date", http_date(now));
  append_header(out, "Content-Type", "application/json; charset=utf-8");
  if (const auto origin = request.header("Origin")) {
    for (const auto& allowed : web_origins) {
      if (*origin == allowed) {
        append_header(out, "Access-Control-Allow-Origin", *origin);
        append_header(out, "Vary", "Origin");
        break;
      }
    }
  }
  const auto requested_headers = request.header("Access-Control-Request-Headers");
  append_header(out, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  append_header(
      out, "Access-Control-Allow-Headers",
      requested_headers && !trim(*requested_headers).empty() ? *requested_headers : "Content-Type");
  append_header(out, "Access-Control-Max-Age", "600");
  append_header(out, "Access-Control-Allow-Private-Network", "true");
  append_header(out, "Private-Network-Access-ID", PNA_DEVICE_ID);
  append_header(out, "Private-Network-Access-Name", PRIVATE_NETWORK_NAME);
  for (const Header& header : headers) append_header(out, header.name, header.value);
  append_header(out, "Content-Length", std::to_string(payload.size()));
  out.append("\r\n").append(payload);
  return out;
}

std::string layer_answer(int status, std::chrono::system_clock::time_point now) {
  const std::string title = std::to_string(status) + " " + std::string(reason_phrase(status));
  const std::string payload = "<!DOCTYPE html>\n<html><head><title>" + title +
                              "</title></head><body><h1>" + title + "</h1></body></html>\n";
  std::string out = status_line(status);
  append_header(out, "Server", server_header_value());
  append_header(out, "Date", http_date(now));
  append_header(out, "Connection", "close");
  append_header(out, "Content-Type", "text/html; charset=utf-8");
  append_header(out, "Content-Length", std::to_string(payload.size()));
  out.append("\r\n").append(payload);
  return out;
}

}  // namespace norta
