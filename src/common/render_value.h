// How a value taken from a JSON answer is written into a message text: null as "None", booleans
// as "True"/"False", integers in decimal, other numbers as format_float, texts as they are, and
// arrays and objects as "[a, b]" and "{'k': v}" with texts inside them quoted.
#pragma once

#include <string>

#include "common/json.h"

namespace norta {

std::string render_value(const Json& value);

}  // namespace norta
