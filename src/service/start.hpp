// The start sequence: sets up logging from the configuration, brings up the service's parts
// and then keeps the process alive until a stop signal (SIGTERM, SIGINT) ends it in order;
// SIGHUP reopens the log file. Under a service manager it tells readiness, status and stopping,
// and pings the watchdog from the event loop.
#pragma once

#include <string>
#include <vector>

#include "model/config.hpp"

namespace zelk::service {

// Never returns: the process ends from the orderly stop (status 0), or at once on a second
// stop signal or when the stop overruns its limit. configWarnings: the lines checking the
// configuration warned with, logged once the log is set up.
[[noreturn]] void Start(const model::Configs& configs, const std::vector<std::string>& configWarnings = {});

}  // namespace zelk::service
