// What follows the loss of the core-service connection or a failed dial: the error-level log
// lines, in order, and the pause before the next attempt. Every kind of loss gets a pause, so a
// core service that accepts and then drops every connection is not dialled in a tight loop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "hubclient/session.hpp"

namespace zelk::hubclient {

struct ReconnectPauses {
  std::chrono::milliseconds afterClose;  // a close with 1000, 1001 or 1006, or a message over the limit
  std::chrono::milliseconds afterFault;  // a failed dial, or any other loss
};

struct ReconnectStep {
  std::vector<std::string> errorLines;
  std::chrono::milliseconds pause{};
};

// The connection was open and reading ended for the reason given.
ReconnectStep afterLoss(const ReadError& why, const ReconnectPauses& pauses);
// A message over the size limit arrived: the connection is given up all the same, since what
// was too large (most likely the site answer) will not be smaller when asked for again.
ReconnectStep afterOversized(const ReadError& dropped, const ReconnectPauses& pauses);
// A dial failed.
ReconnectStep afterDialFailure(const Error& why, const ReconnectPauses& pauses);

}  // namespace zelk::hubclient
