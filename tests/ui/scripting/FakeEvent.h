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
      : m_class(std::move(eventClass)), m_id(std::move(eventID)), m_parameters(std::move(parameters)) {}
  std::string EventClass() const override { return m_class; }
  std::string EventID() const override { return m_id; }
  std::string StringParameter(const std::string& key) const override {
    auto it = m_parameters.find(key);
    return it == m_parameters.end() ? "" : it->second;
  }
  void SetReply(const std::string& text) override { reply = text; }
  std::optional<std::string> reply;

 private:
  std::string m_class, m_id;
  std::map<std::string, std::string> m_parameters;
};

}  // namespace scriptingtest
