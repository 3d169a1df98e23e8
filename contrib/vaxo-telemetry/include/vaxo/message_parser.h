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

// What every concrete parser shares: its message, held by value, and the
// factory the dispatcher stores.
template <typename Message, typename Derived>
class MessageParserOf : public IMessageParser {
 public:
  static std::unique_ptr<IMessageParser> Create() { return std::make_unique<Derived>(); }
  const google::protobuf::Message& GetMessage() const override { return message_; }

 protected:
  Message message_;
};

}  // namespace vaxo
