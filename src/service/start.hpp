// The start sequence: sets up logging from the configuration, brings up the service's parts
// and then keeps the process alive until it is killed.
#pragma once

#include "model/config.hpp"

namespace zelk::service {

// Never returns.
[[noreturn]] void Start(const model::Configs& configs);

}  // namespace zelk::service
