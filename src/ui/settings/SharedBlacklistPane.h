#pragma once
// The Blacklist page's download of the maker's shared blacklist. The download, and the test of
// which expressions are new, run on a worker while the window stays usable; the new ones are
// then appended to the blacklist a slice of rows per turn of the event loop, so that the window
// answers between slices whatever the size of the download. The rows belong to the blacklist:
// a save of it (or an export) first appends what is left; a close hands it to the list's save
// instead. The pane has nothing of its own to load or save.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ui/settings/ListPane.h"
#include "ui/settings/SettingsPane.h"
#include "ui/windows/Controls.h"

#define BRISKO_SHARED_BLACKLIST_PANE_CONTROLS(X) X(ui::BevelButton, LoadtrelkBlacklistBevelButton)

class SharedBlacklistPane final : public SettingsPane {
 public:
  SharedBlacklistPane(ui::Window& window, ListPane& blacklist);
  ~SharedBlacklistPane() override;

  BRISKO_SHARED_BLACKLIST_PANE_CONTROLS(BRISKO_PANE_ACCESSOR)

  void Bind() override;
  void Load() override {}
  void Save() override {}

  void LoadtrelkBlacklistBevelButton_Action();

 private:
  struct Download;
  void Downloaded(std::vector<std::string> expressions, ListPane::Troubles troubles);
  // After the download's worker, whatever it did.
  void DownloadEnded();
  // Appends up to `rows` of the downloaded rows; the rest follow in later turns of the event loop.
  void Append(size_t rows);
  // Appends every downloaded row still waiting.
  void Finish();
  // Ends a download whose rows are going in and hands over those not shown yet.
  std::vector<std::string> TakeRest();

  ListPane& m_blacklist;
  // The running download, if any.
  std::shared_ptr<Download> m_download;
};
