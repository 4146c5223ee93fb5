// Fuzz target: bus payloads through the message reader and writer.
#include "entry.hpp"

ZELK_FUZZ_TARGET(zelk::fuzz::checkMessage)
