// One "analytic" record line through the dispatcher with every parser on,
// and its message serialized as the telemetry sink would.
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vaxo/telemetry_dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vaxo::TelemetryDispatcher dispatcher(
      [](const google::protobuf::MessageLite& message) {
        std::string bytes;
        message.SerializeToString(&bytes);
      },
      "product=bts", true, true);
  dispatcher.HandleLogLine(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
