#include "engine/rtc.hpp"

namespace ombrik::engine {

async::Task<Result<std::string>> answer_offer(std::string, std::shared_ptr<const SessionContext>,
                                              RtcConnectionsPtr) {
  co_return fail("no WebRTC support in this build");
}

}  // namespace ombrik::engine
