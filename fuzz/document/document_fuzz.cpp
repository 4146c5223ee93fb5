// Fuzz target: core-service documents through the message model's decoding and the writing of
// the records it fills.
#include "entry.hpp"

ZELK_FUZZ_TARGET(zelk::fuzz::checkDocument)
