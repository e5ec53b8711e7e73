// A header that breaks the layering rule on purpose: the `layering_rule_catches_planted_includes`
// test runs scripts/check-layering.sh on this tree and expects each include below to be named.
#pragma once
#include "common/errors.h"
#include "service/server.h"
