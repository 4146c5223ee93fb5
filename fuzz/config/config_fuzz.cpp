// Fuzz target: configuration file texts through the configuration decoder.
#include "entry.hpp"

ZELK_FUZZ_TARGET(zelk::fuzz::checkConfig)
