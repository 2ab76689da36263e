#pragma once
// Tests words for web addresses and keeps the distinct registered domains of the
// addresses handed to it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/KeyIndex.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

class clsURIFinder {
 public:
  clsURIFinder() { Constructor(); }
  clsURIFinder(const clsURIFinder&) = delete;
  clsURIFinder& operator=(const clsURIFinder&) = delete;

  // True when the word holds a web address, which is written into `address`.
  bool IsURI(std::string_view word, std::string& address);
  std::string GetLastError() const { return m_strLastError; }
  void Constructor();
  void Unlock();
  void Lock();
  void Clear() {
    m_strURIs.clear();
    m_index.Clear();
  }
  // Adds the registered domain of the address, unless it is empty or listed.
  void AddURI(const std::string& address);
  // Index of the last domain; -1 when the list is empty.
  int32_t URIs() const { return static_cast<int32_t>(m_strURIs.size()) - 1; }
  std::string URI(int32_t index) const;
  bool Exists(const std::string& value) const;

 private:
  std::string m_strLastError;
  std::unique_ptr<platform::NamedLock> m_mMutex;
  std::vector<std::string> m_strURIs;
  // The same domains, for the repeat test.
  KeyIndex m_index;
};
