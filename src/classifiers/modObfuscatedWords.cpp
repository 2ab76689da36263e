#include "classifiers/modObfuscatedWords.h"

#include <memory>

#include "classifiers/clsObfuscationChecker.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "platform/Database.h"
#include "platform/NamedLock.h"

namespace modObfuscatedWords {
namespace {

// A connection of our own to the checker's file: the checker's connection serves the relay
// threads, and a transaction on it would take in their statements.
std::unique_ptr<platform::Database> Open() {
  auto item = modPreferences::GetPreferencesFolderItem("obfuscated.data");
  if (!item) return nullptr;
  modDatabase::PutReferenceFileInPlace(*item, "obfuscated.data");
  auto db = std::make_unique<platform::Database>(*item);
  if (!db->Connect()) {
    modLog::Log("Error connecting to Obfuscation database, " + db->ErrorMessage());
    return nullptr;
  }
  return db;
}

}  // namespace

std::optional<std::vector<std::string>> Load() {
  auto db = Open();
  if (!db) return std::nullopt;
  std::vector<std::string> words;
  const bool ok = db->ForEach("SELECT word FROM words", {}, [&](const std::vector<platform::DbValue>& row) {
    words.push_back(row.empty() ? std::string() : row[0].StringValue());
  });
  if (!ok) return std::nullopt;
  return words;
}

bool Save(const std::vector<std::string>& words) {
  platform::NamedLockGuard lock("protectpreferences");
  auto db = Open();
  if (!db) {
    modLog::Log("Error saving obfuscated words, the word file cannot be opened.");
    return false;
  }
  bool ok = db->Begin() && db->Execute("DELETE FROM words");
  if (ok) {
    platform::Statement insert = db->PrepareStatement("INSERT INTO words VALUES (?)");
    for (size_t i = 0; ok && i < words.size(); ++i) ok = insert.Run({words[i]});
  }
  ok = ok && db->Commit();
  if (!ok) {
    std::string failure = "(";
    failure += std::to_string(db->ErrorCode());
    failure += ") ";
    failure += db->ErrorMessage();
    db->Rollback();
    modLog::Log("Error saving obfuscated words, " + failure);
    return false;
  }
  db->Close();
  // Built aside from the file just written and put in place in one step.
  clsObfuscationChecker::Reload();
  return true;
}

}  // namespace modObfuscatedWords
