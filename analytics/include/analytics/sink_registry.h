#pragma once
// Named factories of sinks; the first registration of a name wins.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "analytics/sink.h"

namespace osa::analytics {

class SinkRegistry {
 public:
  using Factory = std::function<std::shared_ptr<Sink>()>;
  bool Register(const std::string& name, Factory factory);
  bool Contains(const std::string& name) const;
  // Empty when the name is not registered.
  std::shared_ptr<Sink> Create(const std::string& name) const;

 private:
  std::unordered_map<std::string, Factory> factories_;
};

}  // namespace osa::analytics
