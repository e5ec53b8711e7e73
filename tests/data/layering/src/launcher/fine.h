// Includes the launcher may use: none of them is named by the check.
#pragma once
#include "norta/build_settings.h"
#include "service/server.h"
