#pragma once
// The General pane: the switches, forwarding and its addresses, the HTTP port, the message
// size threshold, and the upkeep buttons of "brisko.data".
#include <optional>
#include <string>

#include "ui/settings/SettingsPane.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ListBox.h"

#define BRISKO_GENERAL_PANE_CONTROLS(X)                            \
  X(ui::BevelButton, DebugBevelButton)                             \
  X(ui::BevelButton, TrainingBevelButton)                          \
  X(ui::BevelButton, CollectingSpamBevelButton)                    \
  X(ui::EditField, HTTPPortEditField)                              \
  X(ui::EditField, ForwardEmailAddressEditField)                   \
  X(ui::EditField, ForwardPort)                                    \
  X(ui::EditField, ForwardToEditField)                             \
  X(ui::EditField, MessageSizeThresholdEditField)                  \
  X(ui::StaticText, StaticText32)                                  \
  X(ui::StaticText, StaticText1)                                   \
  X(ui::StaticText, StaticText46)                                  \
  X(ui::StaticText, StaticText47)                                  \
  X(ui::BevelButton, PromptBeforeExitBevelButton)                  \
  X(ui::BevelButton, ForwardEmailBevelButton)                      \
  X(ui::BevelButton, RemoveDeletedForwardedBevelButton)            \
  X(ui::BevelButton, CompressBriskoDatabaseBevelButton)            \
  X(ui::BevelButton, EmailContainingImagesMustBeFriendBevelButton) \
  X(ui::BevelButton, MoveTrainedAsBadToReportingBevelButton)       \
  X(ui::BevelButton, AddTrainedAsGoodToFriends)                    \
  X(ui::BevelButton, AddForwardButton)                             \
  X(ui::BevelButton, DeleteForwardButton)                          \
  X(ui::BevelButton, ObfuscatedWordAsSpamBevelButton)              \
  X(ui::BevelButton, EnforceURLCountryBlockingBevelButton)         \
  X(ui::BevelButton, MarkMassMailerAsSpamBevelButton)              \
  X(ui::GroupBox, GroupBox1)                                       \
  X(ui::GroupBox, GroupBox2)                                       \
  X(ui::GroupBox, GroupBox3)                                       \
  X(ui::GroupBox, GroupBox4)                                       \
  X(ui::ListBox, ForwardsListBox)

class GeneralPane final : public SettingsPane {
 public:
  GeneralPane(ui::Window& window, PaneFrame& frame);

  BRISKO_GENERAL_PANE_CONTROLS(BRISKO_PANE_ACCESSOR)

  // Binds the handlers, and gives the HTTP port and forward-to fields what they take.
  void Bind() override;
  // A profile without the row of the general settings keeps the pane changed: the row is
  // stored, with what the pane shows, when the window closes.
  void Load() override;
  void Save() override;
  // A changed HTTP port, or a field whose text will not be stored as it shows (the forward-to
  // address, the ports, the size threshold), is said to the user, who may go back to the field;
  // false then. Said once for the same text.
  bool ValidateBeforeClose() override;

  // A switch of the pane is on (its icon is the shared green ball).
  static bool SwitchIsOn(const ui::BevelButton* button);

  bool ForwardsListBox_CellBackgroundPaint(ui::Graphics& g, int row, int column);
  void ForwardsListBox_Change();
  void AddForwardButton_Action();
  void DeleteForwardButton_Action();
  void RemoveDeletedForwardedBevelButton_Action();
  void CompressBriskoDatabaseBevelButton_Action();
  bool HTTPPortEditField_KeyDown(const std::string& key);
  bool ForwardToEditField_KeyDown(const std::string& key);
  void ForwardEmailAddressEditField_TextChange();
  void ForwardPort_TextChange();
  void MessageSizeThresholdEditField_TextChange();

 private:
  // The switch of a row of the layout's switches, clicked.
  void FlipSwitch(const prefs_layout::GeneralSwitch& row);
  // The HTTP port's part of ValidateBeforeClose.
  bool HTTPPortHeld();

  PaneFrame& m_frame;
  // The HTTP port as loaded (its default until then): a save keeps it when the field holds no port.
  std::string m_strLoadedHTTPPort;
  std::string m_strLoadedForwardAddress;  // kept by a save while the field holds no address it takes
  std::string m_strLoadedForwardPort;     // the same for the forwarding port
  std::string m_strLoadedThreshold;       // the same for the message size threshold
  std::optional<std::string> m_strHTTPPortSaid;
};
