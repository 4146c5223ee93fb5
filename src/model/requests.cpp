/*
 * Encodes a request record as JSON text closed by a line feed.
 */
#include "model/requests.hpp"

namespace zelk::model {

Result<std::string> encodeRequest(const ZelkoraMsgRequest& request) {
  auto text = json::encode(request);
  if (text) text->push_back('\n');
  return text;
}

}  // namespace zelk::model
