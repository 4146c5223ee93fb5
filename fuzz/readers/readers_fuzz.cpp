// Fuzz target: the two readers under the field tables (simdjson's tape and the text reader)
// must give the same outcome for every input.
#include "entry.hpp"

ZELK_FUZZ_TARGET(zelk::fuzz::checkReaders)
