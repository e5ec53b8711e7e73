// What the service puts on the wire: `respond`, the single writer of the service's JSON answers
// with the cross-origin and private-network headers, and the HTTP layer's own error answers.
// Both build the status line and header block themselves, so the header order is exact and a
// status without a standard reason phrase gets an empty one ("HTTP/1.1 470 \r\n").
//
//   std::string bytes = respond(request, settings.web_origins, 200, body);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "service/request.h"

namespace norta {

inline constexpr std::string_view SERVER_PRODUCT_TOKEN = "NortaHikoonConnector/3";
inline constexpr std::string_view PNA_DEVICE_ID = "4E:6F:72:74:61:01";
inline constexpr std::string_view PRIVATE_NETWORK_NAME = "norta-hikoon-connector";

// The standard reason phrase of `status`, or "" when it has none.
std::string_view reason_phrase(int status);

// An HTTP date in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point time);

// "NortaHikoonConnector/3 Boost.Beast/300": the product token and the HTTP library's own name.
std::string server_header_value();

// One complete answer: status line, "Server", "Date", "Content-Type", the cross-origin headers
// that `request` calls for ("Access-Control-Allow-Origin" and "Vary" only for an Origin among
// `web_origins`), the private-network headers, the route's own `headers` and "Content-Length",
// then the body. A 204 has an empty body whatever `body` holds.
std::string respond(const Request& request, const std::vector<std::string>& web_origins, int status,
                    const Json& body, const std::vector<Header>& headers = {},
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The HTTP layer's own short HTML error answer (501, 400, 414, 431, 505...), sent before any
// handler runs. It carries no cross-origin header and announces that the connection closes.
std::string layer_answer(
    int status, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The interim answer sent before a body that the client expects to be invited.
inline constexpr std::string_view CONTINUE_ANSWER = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace norta
