// Fuzz target: bus topics through the address parser and writer.
#include "entry.hpp"

ZELK_FUZZ_TARGET(zelk::fuzz::checkAddress)
