// Outside bytes as the agent's greeting reply: read or refused, and what is
// taken fits the launcher's fields.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/agent_launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    Agent::AgentLauncher::Greeting greeting;
    if (!Agent::AgentLauncher::ReadGreeting(body, &greeting)) return 0;
    if (greeting.version.size() > 31 || greeting.pid < 1) __builtin_trap();
    if (greeting.authorization && greeting.authorization->size() > 32) __builtin_trap();
    if (greeting.session && greeting.session->size() > 31) __builtin_trap();
    return 0;
}
