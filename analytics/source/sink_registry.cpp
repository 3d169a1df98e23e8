/*
 * Maps sink names to factories: the first registration of a name wins, and creating an unknown
 * name or one with an empty factory yields null.
 */
#include "analytics/sink_registry.h"

namespace osa::analytics {

bool SinkRegistry::Register(const std::string& name, Factory factory) {
  return factories_.emplace(name, std::move(factory)).second;
}

bool SinkRegistry::Contains(const std::string& name) const { return factories_.count(name) != 0; }

std::shared_ptr<Sink> SinkRegistry::Create(const std::string& name) const {
  const auto found = factories_.find(name);
  if (found == factories_.end() || !found->second) return nullptr;
  return found->second();
}

}  // namespace osa::analytics
