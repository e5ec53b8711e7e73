// The request target as the routes read it: the path that selects a route and the decoded query.
//
//   route_path("//health;x?a=1")                  // "/health"
//   query_parameter("/draft-status?requestId=r1", "requestId")  // "r1"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norta {

// The path compared against the route table, without percent-decoding: several leading "/"
// become one, an absolute-form target loses its scheme and host, the text stops at the first
// "?" or "#", and a ";" after the last "/" cuts off the rest.
std::string route_path(std::string_view target);

// The query of a target: the text after the first "?", up to a "#".
std::string_view query_string(std::string_view target);

// Form-decodes one name or value: "+" as space, percent escapes as bytes, the result read as
// UTF-8 with invalid sequences replaced by U+FFFD.
std::string form_decode(std::string_view text);

// Splits a query at each "&", each pair at its first "="; pairs without "=" or with an empty
// value are dropped. Names and values are form-decoded; every pair is kept, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The first value of `name` in the target's query, or nullopt.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

}  // namespace norta
