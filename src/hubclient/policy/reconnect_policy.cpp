#include "hubclient/policy/reconnect_policy.hpp"

namespace zelk::hubclient {

namespace {
bool isReconnectClose(int code) { return code == 1000 || code == 1001 || code == 1006; }
}  // namespace

ReconnectStep afterLoss(const ReadError& why, const ReconnectPauses& pauses) {
  if (isReconnectClose(why.closeCode)) {
    return {{"<ZelkClient> CloseError, Reconnecting after 7 seconds:" + why.text}, pauses.afterClose};
  }
  // Another close code or a network error: the connection is broken for good. It is logged
  // once, as a fault of the reader, and a new connection follows after the dial pause.
  return {{"<ZelkClient> Other error (cmd:,comp:): " + why.text, "<ZelkClient> Process CRASHED with error: " + why.text},
          pauses.afterFault};
}

ReconnectStep afterOversized(const ReadError& dropped, const ReconnectPauses& pauses) {
  return {{"<ZelkClient> Other error (cmd:,comp:): " + dropped.text + " (setting " + std::string(kMaxMessageSetting) +
           "); reconnecting after " + std::to_string(pauses.afterClose.count()) + " ms"},
          pauses.afterClose};
}

ReconnectStep afterDialFailure(const Error& why, const ReconnectPauses& pauses) {
  return {{"<ZelkClient> Dial error" + why.text}, pauses.afterFault};
}

}  // namespace zelk::hubclient
