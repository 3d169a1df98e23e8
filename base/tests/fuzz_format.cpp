// Formats arbitrary format texts with well-typed arguments: the engine must
// never read or write outside its buffer and must terminate its output.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text/format.h"

namespace {

// Each is terminated whether read as bytes or as UTF-16 units, since the
// format decides which.
const char16_t kWide[] = u"w\u00e9\U0001F600";
alignas(char16_t) const char kText[] = "text\xC3\xA9\0\0\0";

class FuzzSource final : public Corvane::String::detail::ArgumentSource {
 public:
  explicit FuzzSource(std::uint8_t seed) : seed_(seed) {}
  int Int() override { return static_cast<int>(seed_ * 2654435761u); }
  const void* Pointer() override {
    ++n_;
    return n_ % 3 == 0 ? nullptr : (n_ % 3 == 1 ? static_cast<const void*>(kText) : static_cast<const void*>(kWide));
  }
  long long Int64() override { return static_cast<long long>(seed_) << 40 | 0x5a5a; }
  double Double() override { return (seed_ & 1 ? -1.0 : 1.0) * seed_ * 1e-3 * 12345.678; }

 private:
  std::uint8_t seed_;
  int n_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t bufferSize = data[0];
  const std::uint8_t seed = data[1];
  std::vector<char> format(data + 2, data + size);
  format.push_back(0);
  // Exactly the size asked, so any overrun lands outside the allocation.
  std::vector<char> out(bufferSize == 0 ? 1 : bufferSize);
  FuzzSource source(seed);
  const std::size_t n = Corvane::String::detail::FormatFrom(out.data(), bufferSize, format.data(), source);
  if (bufferSize > 0) {
    if (n >= bufferSize || out[n] != 0) std::abort();
    if (std::strlen(out.data()) > n) std::abort();
  } else if (n != 0) {
    std::abort();
  }
  return 0;
}
