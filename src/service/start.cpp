#include "service/start.hpp"

#include <unistd.h>

#include "common/log/log.hpp"
#include "service/service.hpp"

namespace zelk::service {

void Start(const model::Configs& configs) {
  SetupLog(configs.LogFile, configs.LogLevel, configs.LogFormat);
  log::info("--------------Starting zelktavo----------------");
  // No orderly stop: the process runs until it is killed.
  while (true) ::pause();
}

}  // namespace zelk::service
