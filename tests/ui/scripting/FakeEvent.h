#pragma once
// A scripting event made by a test: its codes, its text parameters by key, and the reply it
// was given (none until one is set).
#include <map>
#include <optional>
#include <string>

#include "ui/scripting/AppleEvents.h"

namespace scriptingtest {

class FakeEvent : public scripting::ScriptEvent {
 public:
  FakeEvent(std::string eventClass, std::string eventID, std::map<std::string, std::string> parameters = {})
      : class_(std::move(eventClass)), id_(std::move(eventID)), parameters_(std::move(parameters)) {}
  std::string EventClass() const override { return class_; }
  std::string EventID() const override { return id_; }
  std::string StringParameter(const std::string& key) const override {
    auto it = parameters_.find(key);
    return it == parameters_.end() ? "" : it->second;
  }
  void SetReply(const std::string& text) override { reply = text; }
  std::optional<std::string> reply;

 private:
  std::string class_, id_;
  std::map<std::string, std::string> parameters_;
};

}  // namespace scriptingtest
