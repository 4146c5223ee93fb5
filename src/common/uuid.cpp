#include "common/uuid.hpp"

#include <uuid/uuid.h>

namespace zelk::uuid {

std::string new_v4() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace zelk::uuid
