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
  // Link domains whose countries a rating checks (each costs an address lookup): a message
  // may name thousands, real mail a few.
  static constexpr size_t kCountryCheckedURIs = 20;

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
    m_nUses.clear();
    m_index.Clear();
  }
  // Adds the registered domain of the address, unless it is empty or listed.
  void AddURI(const std::string& address);
  // Index of the last domain; -1 when the list is empty.
  int32_t URIs() const { return static_cast<int32_t>(m_strURIs.size()) - 1; }
  std::string URI(int32_t index) const;
  // True when the text is a listed domain; that counts as one more use of it.
  bool Exists(const std::string& value) const;
  // At most `limit` domains, the most used first (in the order added among equals): a
  // domain's uses are the addresses added with it and the times Exists found it.
  std::vector<std::string> MostUsedURIs(size_t limit) const;

 private:
  std::string m_strLastError;
  std::unique_ptr<platform::NamedLock> m_mMutex;
  std::vector<std::string> m_strURIs;
  mutable std::vector<uint32_t> m_nUses;  // by place in m_strURIs
  // The same domains, for the repeat test.
  KeyIndex m_index;
};
