// Planted faults for the `layering_rule_catches_planted_includes` test.
#pragma once
#include <tests/support/sim_control.h>
#include "../../../sim/sim_wire.h"
#include "platform/files.h"
