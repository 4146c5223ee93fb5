#include "model/config.hpp"

namespace zelk::model {

Result<Configs> DecodeConfigs(std::string_view text) { return json::decode<Configs>(text); }

}  // namespace zelk::model
