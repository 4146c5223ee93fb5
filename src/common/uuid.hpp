// Random (version 4) UUIDs in their 36-character lower-case text form.
#pragma once

#include <string>

namespace zelk::uuid {

std::string newV4();

}  // namespace zelk::uuid
