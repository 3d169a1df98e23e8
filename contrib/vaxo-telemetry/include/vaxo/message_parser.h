#pragma once
// One parser per kind of "analytic" record; each fills one message.
#include <functional>
#include <memory>
#include <string>

namespace google::protobuf {
class Message;
}

namespace vaxo {

class IMessageParser {
 public:
  virtual ~IMessageParser() = default;
  // False: the record is not of this parser's kind and is dropped.
  virtual bool Parse(const std::string& key, const std::string& value) = 0;
  virtual bool IsValid() const { return true; }
  virtual const google::protobuf::Message& GetMessage() const = 0;
};

using MessageParserFactory = std::function<std::unique_ptr<IMessageParser>()>;

}  // namespace vaxo
