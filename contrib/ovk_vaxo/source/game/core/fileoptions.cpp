/*
 * Hands out one bit of a 64-bit mask per option name, under a lock; registering a name again
 * returns the same bit.
 */
#include "game/vaxo/fileoptions.h"

#include <map>
#include <mutex>
#include <string>

#include "util/contract.h"

namespace vaxo {

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::string, uint32_t> bits;
    uint32_t next = 1;
};

Registry& GetRegistry()
{
    // Built on first use, because the constants below are set during static initialization, when a
    // namespace-scope registry in another source file might not exist yet.
    static Registry registry;
    return registry;
}

}  // namespace

uint64_t RegisterFileOption(const char* name)
{
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto it = registry.bits.find(name);
    uint32_t index;
    if (it != registry.bits.end()) {
        index = it->second;
    } else {
        index = registry.next;
        if (!VAXO_CHECK(index <= 64U, "option <= 64U"))
            return 0;
        ++registry.next;
        registry.bits.emplace(name, index);
    }
    // Indexes start at 1, so the first name registered gets the value 2. The test keeps the shift
    // below 64, beyond which it is undefined.
    return index < 64 ? (uint64_t{1} << index) : 0;
}

const uint64_t FILE_OPTION_RANDOM_ACCESS = RegisterFileOption("random-access");
const uint64_t FILE_OPTION_SHORT_READ = RegisterFileOption("short-read");
const uint64_t FILE_OPTION_RESIDENT_ONLY = RegisterFileOption("resident-only");

}  // namespace vaxo
