#pragma once
// Which item of a growing list has a given key, letter case ignored: each item's hash and
// place in the list in an open table (linear probing, at most half full), so that a test
// touches one slot however long the list is. The list stays its owner's; the table reads an
// item's key through the `keyOf` the owner passes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/Text.h"

class KeyIndex {
 public:
  static constexpr size_t npos = SIZE_MAX;

  // The place of the item whose key equals `key`, or npos.
  template <typename KeyOf>
  size_t Find(std::string_view key, const KeyOf& keyOf) const {
    if (m_slots.empty()) return npos;
    const Slot& slot = m_slots[Probe(key, Folded(key), keyOf)];
    return slot.index == kEmpty ? npos : slot.index;
  }

  // Notes that item `index` has `key`, unless an item with that key is noted already: then
  // false, and the table is unchanged.
  template <typename KeyOf>
  bool Add(std::string_view key, size_t index, const KeyOf& keyOf) {
    if (index >= kEmpty) return false;
    if (2 * (m_count + 1) > m_slots.size()) Grow(keyOf);
    const uint32_t hash = Folded(key);
    Slot& slot = m_slots[Probe(key, hash, keyOf)];
    if (slot.index != kEmpty) return false;
    slot = {hash, static_cast<uint32_t>(index)};
    ++m_count;
    return true;
  }

  void Clear() {
    m_slots.clear();
    m_count = 0;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // Eight bytes, so that a table of many keys stays small in the caches.
  struct Slot {
    uint32_t hash = 0;
    uint32_t index = kEmpty;
  };

  // The hash with its high half folded in: its low bits alone spread a family of similar
  // keys poorly.
  static uint32_t Folded(std::string_view key) {
    const size_t hash = text::CaseInsensitiveHash{}(key);
    return static_cast<uint32_t>(hash ^ (hash >> 32));
  }

  // Where the key's slot stands, or the empty one where it would go.
  template <typename KeyOf>
  size_t Probe(std::string_view key, uint32_t hash, const KeyOf& keyOf) const {
    const size_t mask = m_slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = m_slots[i];
      if (slot.index == kEmpty || (slot.hash == hash && text::Equal(keyOf(slot.index), key))) return i;
    }
  }

  template <typename KeyOf>
  void Grow(const KeyOf& keyOf) {
    std::vector<Slot> old(std::max<size_t>(16, 2 * m_slots.size()));
    old.swap(m_slots);
    for (const Slot& slot : old) {
      if (slot.index != kEmpty) m_slots[Probe(keyOf(slot.index), slot.hash, keyOf)] = slot;
    }
  }

  std::vector<Slot> m_slots;
  size_t m_count = 0;
};
