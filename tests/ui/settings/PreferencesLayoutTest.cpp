// The settings window as built: every control against one table of its declared name, kind,
// bounds, text, help tag, state and page; the lists' columns; the selector strip.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPalette>
#include <memory>
#include <set>
#include <string>

#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesWindow.h"

namespace {

using K = ui::ControlKind;

// What one control must look like in a window that was built but not opened. The table fills the
// fields by position, so moving a field here means changing each row.
struct Row {
  // Serves as the key for Find and must also be the object name of the Qt widget. No name may
  // appear twice.
  const char* name;
  K kind;
  // Controls on a page are measured from the same origin as the panel, not from the panel's
  // corner. AddAccountButton has a top of 493, which is more than the panel's height of 445 but
  // lies above its lower edge at 89 + 445 = 534.
  int left, top, width, height;
  // Compared with what TextOf reads, which is a caption, a content or a chosen entry depending on
  // the kind. Kinds that TextOf does not know need "" here.
  const char* text;
  const char* help;  // a text ending in "..." is compared as a prefix
  bool enabled;
  // The control's own setting, not whether it can be seen at the moment: controls on pages that
  // are not in front are listed as visible too.
  bool visible;
  // Panel() counts pages from 1, but Page() and Value() count from 0. The General controls carry 1
  // here, while the General pane has the value 0.
  int page;  // 1-based panel; 0 on the window
};

// The window as built, before it opens: the Selected button starts disabled; the busy wheel,
// the Stop button and the complaint text are hidden.
const Row kControls[] = {
    {"ppPreference", K::PagePanel, 20, 89, 660, 445, "", "", true, true, 0},
    // Accounts
    {"AccountsListBox", K::ListBox, 34, 103, 194, 385, "", "List of your email accounts.", true, true, 2},
    {"AddAccountButton", K::BevelButton, 171, 493, 25, 22, "", "", true, true, 2},
    {"DeleteAccountButton", K::BevelButton, 197, 493, 25, 22, "", "", true, true, 2},
    {"AccountsGroupBox", K::GroupBox, 233, 103, 420, 384, "", "", true, true, 2},
    {"AccountDescriptionEditField", K::EditField, 364, 121, 260, 20, "",
     "Account description.  e.g. Orvo's Comcast account.", true, true, 2},
    {"StaticText10", K::StaticText, 277, 121, 79, 20, "Description:", "", true, true, 2},
    {"AccountEnabledPopupMenu", K::PopupMenu, 365, 146, 152, 24, "Enabled",
     "Account status.  If this is not Enabled, the e-mail account will not be checked.", true, true, 2},
    {"StaticText11", K::StaticText, 277, 146, 79, 20, "Account is:", "", true, true, 2},
    {"AccountEnabledCanvas", K::Canvas, 247, 134, 16, 16, "", "", true, true, 2},
    {"StaticText12", K::StaticText, 286, 178, 70, 20, "Type:", "", true, true, 2},
    {"AccountTypePopupMenu", K::PopupMenu, 364, 178, 152, 24, "POP",
     "Type of account.  This should match your email client's settings.", true, true, 2},
    {"StaticText13", K::StaticText, 269, 211, 86, 20, "Email address:", "", true, true, 2},
    {"AccountEmailAddressEditField", K::EditField, 363, 211, 261, 20, "", "This account's email address.", true, true,
     2},
    {"AccountLocalServerEditField", K::EditField, 363, 259, 261, 20, "",
     "This is your computer's name.  In almost every instance, you can use localhost for this entry.", true, true, 2},
    {"StaticText16", K::StaticText, 269, 259, 86, 20, "Local server:", "", true, true, 2},
    {"AccountLocalPortEditField", K::EditField, 363, 282, 60, 20, "",
     "This is the port that Brisko will \"listen\" on for this account.  Each account will have it's own port, in "
     "ascending order.  E.g. the first account could be 2020, the next 2021, etc...",
     true, true, 2},
    {"StaticText17", K::StaticText, 273, 282, 82, 20, "Local port:", "", true, true, 2},
    {"AccountRemoteServerEditField", K::EditField, 363, 305, 260, 20, "",
     "This is the remote POP, or IMAP server to which Brisko will connect.  You can get this value from your email "
     "client.",
     true, true, 2},
    {"StaticText18", K::StaticText, 255, 305, 100, 20, "Remote server:", "", true, true, 2},
    {"AccountRemotePortEditField", K::EditField, 363, 328, 60, 20, "",
     "This is the port that Brisko will \"connect\" to for this account.  You can get this value from your current "
     "email client.  E.g. a POP account might be 110, a POP SSL account might be 995, and IMAP account might be "
     "143, etc...",
     true, true, 2},
    {"StaticText19", K::StaticText, 255, 328, 100, 20, "Remote port:", "", true, true, 2},
    {"StaticText20", K::StaticText, 255, 352, 100, 20, "Proper names:", "", true, true, 2},
    {"AccountProperNamesEditField", K::TextArea, 363, 352, 260, 50, "",
     "A very powerful Brisko feature.  Typically, when spammers send you an email, they \"guess\" your proper "
     "name.  E.g. you receive an email to \r...",
     true, true, 2},
    {"StaticText21", K::StaticText, 239, 406, 116, 20, "Email designates:", "", true, true, 2},
    {"AccountEmailDesignatesEditField", K::TextArea, 363, 406, 259, 50, "",
     "Another powerful Brisko feature.  If you receive email forwards from multiple accounts through this email "
     "account, this feature will catch spammer \"guesses\" at email addresses in your domain.  E.g. you receive a "
     "spam email to ...",
     true, true, 2},
    // Country filter
    {"CountriesListbox", K::ListBox, 34, 120, 619, 384, "", "Checked countries are excluded.", true, true, 6},
    {"GeoIPDatabaseVersionStaticText", K::StaticText, 34, 97, 218, 20, "geoip database version (legacy)", "", true,
     true, 6},
    // Friends and whitelist
    {"FriendsListBox", K::ListBox, 34, 126, 310, 332, "",
     "Email from one of these addresses will be marked as HAM (cleared).", true, true, 3},
    {"FriendsEditField", K::EditField, 34, 466, 172, 20, "", "Friend content.", true, true, 3},
    {"FriendsAddButton", K::BevelButton, 245, 466, 22, 20, "", "Add", true, true, 3},
    {"FriendsDeleteButton", K::BevelButton, 265, 466, 22, 20, "", "Delete", true, true, 3},
    {"FriendsEditButton", K::BevelButton, 211, 466, 22, 20, "", "Update", true, true, 3},
    {"FriendsImportButton", K::BevelButton, 34, 498, 48, 20, "Import", "Import Friends", true, true, 3},
    {"FriendsExportButton", K::BevelButton, 86, 498, 48, 20, "Export", "Export Friends", true, true, 3},
    {"WhitelistListBox", K::ListBox, 350, 126, 313, 332, "",
     "Email containing on of these expressions is marked as HAM (cleared).", true, true, 3},
    {"WhitelistTestButton", K::BevelButton, 611, 466, 52, 20, "Test", "Test regular expression.", true, true, 3},
    {"WhitelistEditField", K::EditField, 350, 466, 172, 20, "", "Whitelist content.", true, true, 3},
    {"WhitelistDeleteButton", K::BevelButton, 581, 466, 22, 20, "", "Delete", true, true, 3},
    {"WhitelistAddButton", K::BevelButton, 560, 466, 22, 20, "", "Add", true, true, 3},
    {"WhitelistEditButton", K::BevelButton, 529, 466, 22, 20, "", "Update", true, true, 3},
    {"WhitelistImportButton", K::BevelButton, 350, 498, 48, 20, "Import", "Import Whitelist", true, true, 3},
    {"WhitelistExportButton", K::BevelButton, 402, 498, 48, 20, "Export", "Export Whitelist", true, true, 3},
    {"SearchFriendsCanvas", K::Canvas, 144, 100, 20, 20, "", "Search for Friend", true, true, 3},
    {"SearchFriendsEditField", K::EditField, 163, 100, 181, 20, "", "Search for Friend", true, true, 3},
    {"SearchWhitelistCanvas", K::Canvas, 462, 100, 20, 20, "", "Search for Whitelist", true, true, 3},
    {"SearchWhitelistEditField", K::EditField, 482, 100, 181, 20, "", "Search Whitelist", true, true, 3},
    // Blacklist and obfuscated words
    {"BlacklistEditField", K::EditField, 37, 466, 172, 20, "", "Blacklist content.", true, true, 4},
    {"BlacklistAddButton", K::BevelButton, 244, 466, 22, 20, "", "Add", true, true, 4},
    {"BlacklistDeleteButton", K::BevelButton, 265, 466, 22, 20, "", "Delete", true, true, 4},
    {"BlacklistEditButton", K::BevelButton, 215, 466, 22, 20, "", "Update", true, true, 4},
    {"BlacklistListBox", K::ListBox, 34, 126, 310, 332, "",
     "Email containing one of these expressions is marked as SPAM.", true, true, 4},
    {"BlacklistTestButton", K::BevelButton, 290, 466, 54, 20, "Test", "Test regular expression.", true, true, 4},
    {"LoadtrelkBlacklistBevelButton", K::BevelButton, 141, 498, 80, 20, "Load trelk's",
     "Load latest Blacklist expressions from trelk web site.", true, true, 4},
    {"BlacklistImportButton", K::BevelButton, 37, 498, 48, 20, "Import", "Import Blacklist", true, true, 4},
    {"BlacklistExportButton", K::BevelButton, 89, 498, 48, 20, "Export", "Export Blacklist", true, true, 4},
    {"SearchBlacklistCanvas", K::Canvas, 149, 100, 20, 20, "", "Search Blacklist", true, true, 4},
    {"SearchBlacklistEditField", K::EditField, 169, 100, 175, 20, "", "Search Blacklist", true, true, 4},
    {"ObfuscationListBox", K::ListBox, 350, 126, 313, 332, "",
     "Regular Expressions for words in this list will be generated at startup to find purposely mispelled words, "
     "e.g. v1agr@, c1alis, etc...",
     true, true, 4},
    {"ObfuscatedWordEditField", K::EditField, 350, 466, 184, 20, "", "Obfuscated word content.", true, true, 4},
    {"ObfuscatedEditBevelButton", K::BevelButton, 541, 466, 22, 22, "", "Update", true, true, 4},
    {"ObfuscatedAddBevelButton", K::BevelButton, 571, 466, 22, 22, "", "Add", true, true, 4},
    {"ObfuscatedDeleteBevelButton", K::BevelButton, 592, 466, 22, 22, "", "Delete", true, true, 4},
    // Ignore list
    {"IgnorelistListBox", K::ListBox, 146, 126, 408, 334, "",
     "Email containing one of these phrases will be ignored (marked as IGNORE).", true, true, 5},
    {"IgnorelistEditField", K::EditField, 146, 472, 265, 20, "", "Ignore content.", true, true, 5},
    {"IgnorelistAddButton", K::BevelButton, 449, 472, 22, 20, "", "Add", true, true, 5},
    {"IgnorelistDeleteButton", K::BevelButton, 470, 472, 22, 20, "", "Delete", true, true, 5},
    {"IgnorelistEditButton", K::BevelButton, 415, 472, 22, 20, "", "Update", true, true, 5},
    {"IgnorelistTestButton", K::BevelButton, 495, 472, 60, 20, "Test", "Test regular expression.", true, true, 5},
    {"IgnorelistImportButton", K::BevelButton, 146, 498, 48, 20, "Import", "Import Ignorelist", true, true, 5},
    {"IgnorelistExportButton", K::BevelButton, 198, 498, 48, 20, "Export", "Export Ignorelist", true, true, 5},
    {"SearchIgnorelistCanvas", K::Canvas, 353, 100, 20, 20, "", "Search Ignorelist", true, true, 5},
    {"SearchIgnorelistEditField", K::EditField, 373, 100, 181, 20, "", "Search Ignorelist", true, true, 5},
    // Corvian filter
    {"GoodwordlistListBox", K::ListBox, 34, 365, 310, 100, "",
     "The presence of this content will give your rating good weight.", true, true, 7},
    {"GoodwordWordEditField", K::EditField, 35, 471, 172, 20, "", "Word.", true, true, 7},
    {"GoodwordWeightEditField", K::EditField, 213, 471, 44, 20, "", "Weight.", true, true, 7},
    {"GoodwordsEditButton", K::BevelButton, 269, 471, 22, 20, "", "Update", true, true, 7},
    {"GoodwordsAddButton", K::BevelButton, 303, 471, 22, 20, "", "Add", true, true, 7},
    {"GoodwordsDeleteButton", K::BevelButton, 323, 471, 22, 20, "", "Delete", true, true, 7},
    {"GoodwordsTotalEditField", K::EditField, 212, 498, 44, 20, "", "Total good words in your filter.", true, true, 7},
    {"StaticText22", K::StaticText, 90, 498, 110, 20, "Total Good Words", "", true, true, 7},
    {"BadwordlistListBox", K::ListBox, 350, 365, 310, 100, "",
     "The presence of this content will give your rating bad weight.", true, true, 7},
    {"BadwordWordEditField", K::EditField, 350, 471, 172, 20, "", "Word.", true, true, 7},
    {"BadwordWeightEditField", K::EditField, 527, 471, 44, 20, "", "Weight.", true, true, 7},
    {"BadwordsEditButton", K::BevelButton, 584, 471, 22, 20, "", "Update", true, true, 7},
    {"BadwordsAddButton", K::BevelButton, 618, 471, 22, 20, "", "Add", true, true, 7},
    {"BadwordsDeleteButton", K::BevelButton, 638, 471, 22, 20, "", "Delete", true, true, 7},
    {"BadwordsTotalEditField", K::EditField, 527, 498, 44, 20, "", "Total bad words in your filter.", true, true, 7},
    {"StaticText23", K::StaticText, 398, 498, 119, 20, "Total Bad Words", "", true, true, 7},
    {"TrainingListBox", K::ListBox, 34, 103, 625, 104, "", "List of messages in your filter.", true, true, 7},
    {"TrainingPreviewEditField", K::TextArea, 34, 219, 625, 106, "", "Message content.", true, true, 7},
    {"SmartSplitter1", K::Canvas, 307, 209, 100, 8, "", "", true, true, 7},
    {"StaticText45", K::StaticText, 27, 336, 52, 20, "Train -", "", true, true, 7},
    {"TrainGoodBevelButton", K::BevelButton, 83, 335, 65, 22, "Good", "Train message as good.", true, true, 7},
    {"TrainBadBevelButton", K::BevelButton, 149, 335, 65, 22, "Bad", "Train message as bad.", true, true, 7},
    {"TrainDeleteBevelButton", K::BevelButton, 215, 335, 65, 22, "Delete", "Delete training message.", true, true, 7},
    {"RemoveDeletedTrainingMessagesBevelButton", K::BevelButton, 281, 335, 165, 22, "Remove Deleted Messages",
     "Remove deleted training messages from database.", true, true, 7},
    {"StaticText34", K::StaticText, 455, 335, 14, 20, ".", "", true, true, 7},
    {"RatingThresholdEditField", K::EditField, 473, 335, 26, 20, "90",
     "Messages rated BELOW this value will be cleared. \re.g.\rYou have your setting at .90...\rMessage is rated at "
     ".51 - cleared, marked as ham.\rMessage is rated at .94 - rejected, marked as spam.",
     true, true, 7},
    {"RatingThresholdUpDownArrows", K::UpDownArrows, 502, 335, 13, 23, "", "", true, true, 7},
    {"FinishTrainingBevelButton", K::BevelButton, 264, 497, 126, 22, "Finish Training...",
     "Train the messages that a training which ended early left untrained, or let that training go.", true, false,
     7},
    {"StaticText33", K::StaticText, 518, 335, 102, 20, "Rating Threshold", "", true, true, 7},
    {"TrainTestBevelButton", K::BevelButton, 618, 335, 41, 22, "Test", "Test selected message using current settings.",
     true, true, 7},
    // Report abuse
    {"ReportingListBox", K::ListBox, 34, 103, 625, 104, "", "List of messages in your reporting bin.", true, true, 8},
    {"ReportingPreviewEditField", K::TextArea, 34, 219, 625, 112, "", "Message content.", true, true, 8},
    {"SmartSplitter2", K::Canvas, 307, 209, 100, 8, "", "", true, true, 8},
    {"pwSpam", K::ProgressWheel, 316, 336, 16, 16, "", "", true, false, 8},
    {"AbuseListbox", K::ListBox, 420, 360, 239, 53, "", "Abuse addresses used in abuse report", true, true, 8},
    {"StaticText2", K::StaticText, 347, 367, 65, 20, "Abuse", "", true, true, 8},
    {"ReportExcludedCheckBox", K::CheckBox, 40, 360, 181, 20, "Report Excluded Countries",
     "Report spam from excluded countries.", true, true, 8},
    {"ReportSpamvertizedURLsCheckbox", K::CheckBox, 40, 382, 182, 20, "Report Spamvertized URLs",
     "Report embedded phishing links to the domain owner's Internet Service Provider.", true, true, 8},
    {"DeleteMessageButton", K::BevelButton, 34, 336, 75, 20, "Delete", "Mark selected message(s) as deleted.", true,
     true, 8},
    {"StaticText35", K::StaticText, 135, 336, 51, 20, "Report -", "", true, true, 8},
    {"ReportAllButton", K::BevelButton, 190, 336, 60, 20, "All", "Report all items.", true, true, 8},
    {"ReportSelectedButton", K::BevelButton, 250, 336, 64, 20, "Selected", "", false, true, 8},
    {"StopReportingBevelButton", K::BevelButton, 316, 354, 16, 16, "", "Stop!", true, false, 8},
    {"StatusEditField", K::EditField, 337, 336, 322, 20, "", "", true, true, 8},
    {"Canvas2", K::Canvas, 227, 363, 17, 17, "", "", true, true, 8},
    {"StaticText38", K::StaticText, 245, 362, 80, 20, "=Reported", "", true, true, 8},
    {"Canvas1", K::Canvas, 227, 385, 17, 17, "", "Emails with a red status indicator have not been reported.", true,
     true, 8},
    {"StaticText39", K::StaticText, 245, 383, 115, 20, "=Not Reported", "", true, true, 8},
    {"StaticText40", K::StaticText, 347, 382, 65, 20, "Reports", "", true, true, 8},
    {"SMTPServerGroupBox", K::GroupBox, 33, 408, 626, 118, "SMTP Server",
     "Use this SMTP server to send your abuse complaints.  ", true, true, 8},
    {"SMTPServerEditField", K::EditField, 135, 430, 200, 20, "", "Your SMTP server name.  Example...", true, true, 8},
    {"StaticText26", K::StaticText, 47, 430, 83, 20, "Server Name", "", true, true, 8},
    {"StaticText29", K::StaticText, 347, 434, 44, 20, "Port", "", true, true, 8},
    {"SMTPServerPortEditField", K::EditField, 397, 430, 62, 20, "",
     "The port number for your server.  Usually SMTP servers use port 25. You can get this value from the SMTP "
     "configuration for this server from your email client software, or contact your tech support for this server.",
     true, true, 8},
    {"StaticText27", K::StaticText, 47, 453, 83, 20, "Username", "", true, true, 8},
    {"SMTPServerUserNameEditField", K::EditField, 135, 453, 160, 20, "", "Your user name.", true, true, 8},
    {"SMTPServerUseLoginCheckBox", K::CheckBox, 372, 453, 100, 20, "Use Login",
     "Check this box if your SMTP server requires login.", true, true, 8},
    {"StaticText28", K::StaticText, 47, 476, 83, 20, "Password", "", true, true, 8},
    {"SMTPServerPasswordEditField", K::EditField, 135, 476, 160, 20, "", "Your password.", true, true, 8},
    {"SMTPServerUseSSLCheckBox", K::CheckBox, 372, 476, 100, 20, "Use SSL",
     "Check this box if your SMTP server requires SSL.", true, true, 8},
    {"StaticText36", K::StaticText, 40, 499, 90, 20, "Email Address", "", true, true, 8},
    {"SMTPEmailAddressEditField", K::EditField, 135, 499, 200, 20, "", "", true, true, 8},
    {"ReportingEditAbuseBevelButton", K::BevelButton, 490, 428, 163, 22, "Edit Abuse Message",
     "Edit the abuse message that will show up at the top of your abuse complaints.", true, true, 8},
    {"RemoveDeletedAbuseReportsBevelButton", K::BevelButton, 490, 450, 163, 22, "Remove Deleted Reports",
     "Remove deleted abuse reports from database.", true, true, 8},
    {"SMTPAbuseMessageEditField", K::TextArea, 517, 474, 128, 22, "", "", true, false, 8},
    // General
    {"DebugBevelButton", K::BevelButton, 413, 148, 240, 22, "Debug Log Off", "Off", true, true, 1},
    {"TrainingBevelButton", K::BevelButton, 59, 126, 310, 22, "Collect Email For Training Off", "Off", true, true, 1},
    {"CollectingSpamBevelButton", K::BevelButton, 59, 313, 310, 22, "Collect Email For Reporting Off", "Off", true,
     true, 1},
    {"GroupBox1", K::GroupBox, 39, 99, 350, 153, "Training", "", true, true, 1},
    {"GroupBox2", K::GroupBox, 39, 264, 350, 100, "Reporting", "", true, true, 1},
    {"GroupBox3", K::GroupBox, 39, 376, 623, 143, "Forwarding", "", true, true, 1},
    {"GroupBox4", K::GroupBox, 401, 99, 261, 265, "Settings", "", true, true, 1},
    {"EmailContainingImagesMustBeFriendBevelButton", K::BevelButton, 59, 149, 310, 22,
     "Email Containing Images Must Be Friend Off", "Off", true, true, 1},
    {"MoveTrainedAsBadToReportingBevelButton", K::BevelButton, 59, 172, 310, 22,
     "Move Messages Trained As Bad To Reporting Off", "Off", true, true, 1},
    {"AddTrainedAsGoodToFriends", K::BevelButton, 59, 195, 310, 22, "Add Trained As Good To Friends Off", "Off", true,
     true, 1},
    {"ForwardEmailBevelButton", K::BevelButton, 59, 412, 310, 22, "Forward Valid Email To iPhone Off", "Off", true,
     true, 1},
    {"StaticText1", K::StaticText, 63, 437, 180, 20, "Forward To Email Address", "", true, true, 1},
    {"StaticText46", K::StaticText, 237, 437, 100, 20, "SMTP Port ", "", true, true, 1},
    {"ForwardPort", K::EditField, 341, 437, 28, 20, "25", "", true, true, 1},
    {"ForwardEmailAddressEditField", K::EditField, 59, 459, 310, 20, "", "", true, true, 1},
    {"RemoveDeletedForwardedBevelButton", K::BevelButton, 59, 484, 310, 22, "Remove Deleted Forwarded Messages",
     "Remove deleted forwarded email from database.", true, true, 1},
    {"ForwardsListBox", K::ListBox, 381, 412, 264, 67, "",
     "Email sent to one of these addresses will be forwarded to your forward to email address.  Leaving this list "
     "empty will forward ALL email if Forward Valid Email is ON.",
     true, true, 1},
    {"ForwardToEditField", K::EditField, 381, 484, 208, 20, "", "", true, true, 1},
    {"AddForwardButton", K::BevelButton, 593, 484, 25, 22, "", "Add", true, true, 1},
    {"DeleteForwardButton", K::BevelButton, 620, 484, 25, 22, "", "Delete", true, true, 1},
    {"CompressBriskoDatabaseBevelButton", K::BevelButton, 413, 125, 240, 22, "Compress Database",
     "Compress Brisko database.", true, true, 1},
    {"PromptBeforeExitBevelButton", K::BevelButton, 413, 172, 240, 22, "Prompt Before Exit Off", "Off", true, true, 1},
    {"ObfuscatedWordAsSpamBevelButton", K::BevelButton, 413, 195, 240, 22, "Obfuscated Word Is Spam Off", "Off", true,
     true, 1},
    {"EnforceURLCountryBlockingBevelButton", K::BevelButton, 413, 218, 240, 22, "Enforce Country Filter For URLs Off",
     "Off", true, true, 1},
    {"MarkMassMailerAsSpamBevelButton", K::BevelButton, 413, 241, 240, 22, "Mark Mass Mailer As Spam Off", "Off", true,
     true, 1},
    {"StaticText47", K::StaticText, 413, 268, 204, 20, "Message Size Threshold (Bytes)", "", true, true, 1},
    {"MessageSizeThresholdEditField", K::EditField, 413, 291, 103, 20, "",
     "Messages above this size will be passed through to your email client unrated.  This is helpful for users with "
     "very slow Internet connections that regularly get large email attachments.",
     true, true, 1},
    {"StaticText32", K::StaticText, 414, 313, 100, 20, "HTTP Port", "", true, true, 1},
    {"HTTPPortEditField", K::EditField, 414, 336, 50, 20, "80",
     "Your HTTP port.  Most users can use port 80 unless you've been told or know differently.", true, true, 1},
    // The selector strip
    {"CanvasControlPanel", K::Canvas, 20, 6, 48, 48, "", "General settings.", true, true, 0},
    {"CanvasAccounts", K::Canvas, 93, 6, 48, 48, "", "Accounts definition.", true, true, 0},
    {"CanvasWhitelist", K::Canvas, 166, 6, 48, 48, "",
     "Whitelist conditions.  Email containing Items in this list will be rated as HAM.", true, true, 0},
    {"CanvasBlacklist", K::Canvas, 239, 6, 48, 48, "",
     "Blacklist conditions.  Email containing Items in this list will be rated as SPAM.", true, true, 0},
    {"CanvasIgnore", K::Canvas, 312, 6, 48, 48, "",
     "Ignore conditions.  Email containing Items in this list will be rated as IGNORE.", true, true, 0},
    {"CanvasCountryFilter", K::Canvas, 385, 7, 48, 48, "",
     "Country filter.  Block email that originates from these countries, and email that contains embedded links to "
     "web sites from these countries.",
     true, true, 0},
    {"CanvasCorvian", K::Canvas, 458, 7, 48, 48, "",
     "Corvian filter.  This is a \"Bayesian type\" filter, that will rate email based on training that you provide.",
     true, true, 0},
    {"CanvasReportAbuse", K::Canvas, 531, 7, 48, 48, "",
     "Report abuse.  Report spammers to their Internet Service Providers.  This can help reduce the level of spam "
     "email that you receive.",
     true, true, 0},
    {"Line1", K::Line, 0, 79, 700, 1, "", "", true, true, 0},
    {"StaticTextGeneral", K::StaticText, 15, 57, 59, 20, "General", "", true, true, 0},
    {"StaticTextAccounts", K::StaticText, 86, 57, 62, 20, "Accounts", "", true, true, 0},
    {"StaticTextWhitelist", K::StaticText, 160, 57, 62, 20, "Whitelist", "", true, true, 0},
    {"StaticTextBlacklist", K::StaticText, 233, 57, 62, 20, "Blacklist", "", true, true, 0},
    {"StaticTextIgnore", K::StaticText, 307, 57, 62, 20, "Ignorelist", "", true, true, 0},
    {"StaticTextCountry", K::StaticText, 381, 57, 62, 20, "Country", "", true, true, 0},
    {"StaticTextCorvian", K::StaticText, 455, 57, 62, 20, "Corvian", "", true, true, 0},
    {"StaticTextReport", K::StaticText, 527, 57, 62, 20, "Report", "", true, true, 0},
};

// Tries the widget classes that carry a text one after the other and returns the first that fits.
// List boxes, canvases, lines and the like fall through to the empty string, so giving one of them
// a text in the table makes the test fail.
std::string TextOf(const ui::Control& c) {
  QWidget* w = c.Widget();
  if (auto* x = dynamic_cast<ui::StaticText*>(w)) return x->Text();
  if (auto* x = dynamic_cast<ui::EditField*>(w)) return x->Text();
  if (auto* x = dynamic_cast<ui::TextArea*>(w)) return x->Text();
  if (auto* x = dynamic_cast<ui::BevelButton*>(w)) return x->Caption();
  if (auto* x = dynamic_cast<ui::GroupBox*>(w)) return x->Caption();
  if (auto* x = dynamic_cast<ui::PopupMenu*>(w)) return x->Text();
  // Check boxes are matched by the plain Qt class, so their label comes as a QString and has to be
  // converted.
  if (auto* x = dynamic_cast<QCheckBox*>(w)) return x->text().toStdString();
  return "";
}

// "..." at the end of an expected text: compare the part before it as a prefix ("..." alone
// accepts any text, for values that the panes' loads fill).
bool Matches(const std::string& actual, const std::string& expected) {
  const std::string dots = "...";
  // The size test has to come first. Many expected texts are empty, and for those the unsigned
  // subtraction would wrap round and compare would throw out_of_range. A text that really ends in
  // dots and equals the actual one skips this branch and is settled by the plain comparison below.
  if (expected.size() >= dots.size() && expected.compare(expected.size() - dots.size(), dots.size(), dots) == 0 &&
      expected != actual) {
    // Searching backwards from position 0 can only find the prefix at the very start. For "Finish
    // Training..." the part compared is "Finish Training", so a caption that goes on differently
    // after it also passes.
    return actual.rfind(expected.substr(0, expected.size() - dots.size()), 0) == 0;
  }
  return actual == expected;
}

// Each test gets its own TestEnv and runner, so settings and windows of one test never reach the
// next.
class PreferencesLayoutTest : public ::testing::Test {
 protected:
  // Done before a window is built, because the tests compare the pictures that buttons and
  // canvases loaded.
  void SetUp() override { uitest::LinkImages(env.AppFolder()); }
  // Closes windows that a test left open, while env and runner still exist.
  void TearDown() override { uitest::CloseAllWindows(); }
  TestEnv env;
  uitest::ScriptedRunnerScope runner;
};

// Compares the window with kControls in both directions: each row must find its control, and the
// equal counts leave no room for a control that the table lacks.
TEST_F(PreferencesLayoutTest, EveryControlAsDeclared) {
  // Built directly and not opened, because opening changes states. GoodwordsEditButton, for one,
  // is enabled here and disabled once the window is open. The unique_ptr deletes the window at the
  // end of the test, before TearDown.
  auto built = std::make_unique<PreferencesWindow>();
  PreferencesWindow* w = built.get();
  EXPECT_EQ(w->ControlCount(), 184);
  // Adding or removing a control means changing this number, the one above and the table together.
  // With distinct names, each of them found, 184 on both sides means the two sets are the same.
  EXPECT_EQ(std::size(kControls), 184u);
  std::set<std::string> names;
  for (const Row& r : kControls) {
    SCOPED_TRACE(r.name);
    // The second value of insert is false when the name was there already. A repeated row could
    // otherwise hide a missing one, since the count would still come to 184.
    EXPECT_TRUE(names.insert(r.name).second) << "listed twice";
    ui::Control* c = w->Find(r.name);
    // Ends the whole test at the first missing control, because each check after it uses the
    // pointer.
    ASSERT_NE(c, nullptr);
    // Other code can look a widget up by either name; the tab order test below relies on the
    // object name.
    EXPECT_EQ(c->Widget()->objectName().toStdString(), r.name);
    EXPECT_EQ(c->Kind(), r.kind);
    // The extra parentheses keep the commas between the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(c->Bounds(), (ui::Rect{r.left, r.top, r.width, r.height}));
    // The predicate form prints both texts on a failure, where a plain truth check would only
    // report false.
    EXPECT_PRED2(Matches, TextOf(*c), r.text);
    EXPECT_PRED2(Matches, c->HelpTag(), r.help);
    EXPECT_EQ(c->Enabled(), r.enabled);
    EXPECT_EQ(c->Visible(), r.visible);
    EXPECT_EQ(c->Panel(), r.page);
    // Shown with its page alone: on the panel's page of that number, not on the panel itself.
    if (r.page > 0) {
      // Climbs from the widget to the ancestor whose parent is the panel. A control outside the
      // panel ends with null. One placed straight on the panel stops at itself, which is not a
      // page, so the comparison below fails for both.
      QWidget* page = c->Widget();
      while (page != nullptr && page->parentWidget() != w->ppPreference()) page = page->parentWidget();
      // Without this check, a page that does not exist and a climb that ended in null would
      // compare as equal.
      ASSERT_NE(w->ppPreference()->Page(r.page - 1), nullptr);
      EXPECT_EQ(page, w->ppPreference()->Page(r.page - 1));
    }
  }
}

// Covers what opening adds to the state that the table describes: the title, the pane shown first,
// and the buttons that are switched off.
TEST_F(PreferencesLayoutTest, OpeningDisablesTheSelectionButtonsAndTitlesTheGeneralPane) {
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  EXPECT_EQ(w->windowTitle().toStdString(), "General Preferences");
  EXPECT_EQ(w->ppPreference()->Value(), 0);
  for (const char* name : {"GoodwordsEditButton", "GoodwordsDeleteButton", "BadwordsEditButton",
                           "BadwordsDeleteButton", "TrainBadBevelButton", "TrainGoodBevelButton",
                           "TrainTestBevelButton", "TrainDeleteBevelButton"}) {
    // All eight are enabled in kControls, so it is opening the window that disables them.
    EXPECT_FALSE(w->Find(name)->Enabled()) << name;
  }
  // The word lists come from a worker: their + buttons add once they have.
  EXPECT_FALSE(w->Corvian().GoodwordsAddButton()->isEnabled());
  // The Add button was just seen disabled, before any waiting. An ASSERT, because the checks that
  // follow mean something only once the lists have arrived.
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().WordListsAwaited(); }));
  EXPECT_TRUE(w->Corvian().GoodwordsAddButton()->isEnabled());
  // The arrival of the lists frees the Add button but not Update, which opening had disabled.
  EXPECT_FALSE(w->Corvian().GoodwordsEditButton()->isEnabled());
  EXPECT_EQ(PreferencesWindow::PreferencesWindowInstance(), w);  // the same window, not reloaded
  // Current names the same window that the instance call opened and returned.
  EXPECT_EQ(PreferencesWindow::Current(), w);
}

// The open settings window is held in one place: a page and the Close item act on the window
// they are asked of, however it was made, and make or close no other.
TEST_F(PreferencesLayoutTest, APageAndTheCloseItemActOnTheirOwnWindow) {
  // Counts the settings windows among all top-level widgets of the application. One that is
  // already closing is left out, since it may still exist for a while before it is deleted.
  const auto open = [] {
    int windows = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      // Top-level widgets of other classes give null here and add nothing to the count.
      auto* window = dynamic_cast<PreferencesWindow*>(widget);
      windows += window != nullptr && !window->Closing() ? 1 : 0;
    }
    return windows;
  };
  // Made with new instead of through PreferencesWindowInstance, which is the case under test. The
  // window deletes itself after closing, so the test must not delete it.
  auto* made = new PreferencesWindow;  // deleted once closed
  made->Open();
  // Watches the object from here on; after the Close item has run, the raw pointer may no longer
  // be used.
  ui::Guarded<PreferencesWindow> w(made);
  // The same constant picks the pane and, in the next line, the title from Pages(), so the two
  // must follow one order.
  made->ShowPane(prefs_layout::kReportPage);
  EXPECT_EQ(made->windowTitle().toStdString(), prefs_layout::Pages()[prefs_layout::kReportPage].title);
  // Showing a page must not open a second window behind the one it was asked of.
  EXPECT_EQ(open(), 1);
  EXPECT_EQ(PreferencesWindow::Current(), made);
  // Asking for the instance returns the window already open, although this function did not make
  // it. A second one would leave the page change and the close acting on different windows.
  EXPECT_EQ(PreferencesWindow::PreferencesWindowInstance(), made);
  // The result says that the item was handled; whether the window really went is checked after
  // Settle.
  EXPECT_TRUE(made->_CloseItem_Action());
  uitest::Settle();
  EXPECT_TRUE(w.isNull()) << "the Close item left its window open";
  // Nothing is left open, and closing has not brought up a new window either.
  EXPECT_EQ(open(), 0);
}

// Checks what the control table has no columns for: list headings and widths, pictures, masks,
// field modes and the tab order.
TEST_F(PreferencesLayoutTest, WindowAndLists) {
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  EXPECT_EQ(w->Content()->width(), 700);
  // The panel ends at 89 + 445 = 534, which leaves 20 below it. It spans 20 to 680 of the 700
  // across, so the margin is 20 on both sides as well.
  EXPECT_EQ(w->Content()->height(), 554);
  EXPECT_NE(w->WindowMenuBar(), nullptr);
  // One panel for each selector canvas, and as many as the highest page number in kControls.
  EXPECT_EQ(w->ppPreference()->PanelCount(), 8);
  EXPECT_EQ(w->ppPreference()->Value(), 0);

  // What a list must look like when the window has just opened. Headings and widths run in
  // parallel, one entry of each per column.
  struct ListRow {
    const char* name;
    // Its length is also the expected number of columns.
    std::vector<std::string> headings;
    // A width of 0 is checked like any other, so a column that shows nothing has to stay that way.
    // An entry of -1 skips the check, because that width depends on the space left over.
    std::vector<int> visibleWidths;  // -1: takes the rest
    bool multiple;
  };
  // Columns of width 0 hold values that are not shown. AccountsListBox has eleven columns and
  // shows only the second, "Accounts"; the details of an account sit in the others. AbuseListbox
  // is missing here because it has no headings, and is checked after the loop.
  const ListRow lists[] = {
      {"FriendsListBox", {" ", "Friends"}, {0, -1}, false},
      {"WhitelistListBox", {" ", "Whitelist Expressions"}, {0, -1}, false},
      {"BlacklistListBox", {" ", "Blacklist Expressions"}, {0, -1}, false},
      {"IgnorelistListBox", {" ", "Ignorelist Expressions"}, {0, -1}, false},
      {"ObfuscationListBox", {"", "Obfuscated Words Check"}, {0, -1}, false},
      {"ForwardsListBox", {"id", "Forward Email That Is To"}, {0, -1}, false},
      {"GoodwordlistListBox", {"", "Good Word", "Weight"}, {0, 256, 64}, true},
      {"BadwordlistListBox", {"", "Bad Word", "Weight"}, {0, 256, 64}, true},
      {"TrainingListBox", {" # ", "Status", "Subject", "From"}, {50, 50, 300, -1}, true},
      {"ReportingListBox", {"#", "ex", "Status", "Subject", "From"}, {50, 0, 50, 300, -1}, true},
      {"CountriesListbox", {"Block", "Code", "Country", "Region"}, {60, 50, -1, -1}, false},
      {"AccountsListBox",
       {"id", "Accounts", "enabled", "type", "emailaddress", "localserver", "localport", "remoteserver", "remoteport",
        "propernames", "emaildesignates"},
       {0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       false},
  };
  for (const ListRow& l : lists) {
    SCOPED_TRACE(l.name);
    auto* lb = w->FindAs<ui::ListBox>(l.name);
    ASSERT_NE(lb, nullptr);
    // An ASSERT, because the loop below reads headings and widths by index and needs that many
    // columns.
    ASSERT_EQ(lb->ColumnCount(), static_cast<int>(l.headings.size()));
    for (size_t i = 0; i < l.headings.size(); ++i) {
      EXPECT_EQ(lb->Heading(static_cast<int>(i)), l.headings[i]);
      // Leaves out the columns marked -1, two of them in the countries list.
      if (l.visibleWidths[i] >= 0) {
        EXPECT_EQ(lb->ColumnWidth(static_cast<int>(i)), l.visibleWidths[i]) << i;
      }
    }
    EXPECT_EQ(lb->MultipleSelection(), l.multiple);
    // Only the collected-spam list lets the user resize its columns (its "ex" column too).
    const bool resizable = std::string(l.name) == "ReportingListBox";
    EXPECT_EQ(lb->ColumnsResizable(), resizable);
    if (resizable) {
      // The "ex" column has a width of 0 but is not hidden. A hidden column would offer no edge to
      // drag, so the user could not widen it.
      EXPECT_FALSE(lb->isColumnHidden(1));
    }
    // With a fresh TestEnv no list has a row right after opening, not even the countries.
    EXPECT_EQ(lb->RowCount(), 0);
  }
  // The list that the loop leaves out: it has no heading row, and so no column edges to drag.
  EXPECT_FALSE(w->Report().AbuseListbox()->HasHeading());
  EXPECT_FALSE(w->Report().AbuseListbox()->ColumnsResizable());

  // Pictures are shared: a switch's state is its icon.
  EXPECT_EQ(w->General().DebugBevelButton()->Icon(), ui::LoadPicture("ballred_nomask_graybkgnd.png"));
  // The comparison above would also hold if both sides were null; this rules that out.
  EXPECT_NE(w->General().DebugBevelButton()->Icon(), nullptr);
  // A green ball stands on the button for good messages, while the debug switch, which starts as
  // "Debug Log Off", carries the red one.
  EXPECT_EQ(w->Corvian().TrainGoodBevelButton()->Icon(), ui::LoadPicture("ballgreen_nomask_graybkgnd.png"));
  EXPECT_EQ(w->Friends().AddButton()->Icon(), ui::LoadPicture("addbuttonicon.png"));
  // The picture's name is not checked here, only that the selector has one.
  EXPECT_NE(w->FindAs<ui::Canvas>("CanvasCorvian")->Backdrop(), nullptr);
  // The search canvas starts with the inactive picture, as nothing has been searched for yet.
  EXPECT_EQ(w->Friends().SearchCanvas()->Backdrop(), ui::LoadPicture("search_inactive.png"));

  // Masks and formats.
  EXPECT_EQ(w->Corvian().GoodwordWeightEditField()->Mask(), "###");
  EXPECT_EQ(w->General().HTTPPortEditField()->Mask(), "");  // judged whole: no key is dropped
  // Two places, enough for the "90" that the field holds as built.
  EXPECT_EQ(w->Corvian().RatingThresholdEditField()->Mask(), "##");
  // The typed password is shown as placeholder characters. The check goes through the Qt line
  // edit, since the control table does not cover this.
  EXPECT_EQ(w->Report().SMTPServerPasswordEditField()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(w->Report().ReportingPreviewEditField()->isReadOnly());
  // The two previews look alike in the table, yet they differ here: a training message can be
  // edited, a collected one can only be read.
  EXPECT_FALSE(w->Corvian().TrainingPreviewEditField()->isReadOnly());
  // The search field is drawn without a frame beside its canvas, while the entry field of the same
  // pane keeps its frame.
  EXPECT_FALSE(w->Friends().SearchField()->hasFrame());
  EXPECT_TRUE(w->Friends().Field()->hasFrame());
  EXPECT_EQ(w->Accounts().AccountTypePopupMenu()->ListCount(), 4);
  // Entries count from 0, so this is the second one; the menu shows "Enabled" as built.
  EXPECT_EQ(w->Accounts().AccountEnabledPopupMenu()->List(1), "Disabled");

  // Tab order of the account details.
  const char* details[] = {"AccountDescriptionEditField", "AccountEnabledPopupMenu", "AccountTypePopupMenu",
                           "AccountEmailAddressEditField", "AccountLocalServerEditField", "AccountLocalPortEditField",
                           "AccountRemoteServerEditField", "AccountRemotePortEditField",
                           "AccountProperNamesEditField", "AccountEmailDesignatesEditField"};
  // Starts below 0, so that a first index of 0 passes.
  int last = -1;
  for (const char* name : details) {
    // The numbers only have to rise. Gaps are fine, because labels and other controls may have
    // indexes in between.
    EXPECT_GT(w->Find(name)->TabIndex(), last) << name;
    last = w->Find(name)->TabIndex();
  }
  // Tab goes from one detail to the next, past the labels and the ball.
  for (size_t i = 0; i + 1 < std::size(details); ++i) {
    // The declared indexes could be right while Qt's own focus chain is not, so the chain is
    // followed too. It also holds widgets that Tab never stops at; the loop passes over them to
    // the next real stop.
    QWidget* next = w->Find(details[i])->Widget()->nextInFocusChain();
    while (next != nullptr && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
    ASSERT_NE(next, nullptr);
    // Ten details make nine pairs, and each must lead straight to the one after it.
    EXPECT_EQ(next->objectName().toStdString(), details[i + 1]) << details[i];
  }
}

// Clicks the selectors and checks after each click that the panel, the title and the caption
// colours agree on one page.
TEST_F(PreferencesLayoutTest, SelectorsShowTheirPaneWithItsTitle) {
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  // The three arrays run in parallel and are indexed by the panel's value, counted from 0. Index 3
  // means CanvasBlacklist, StaticTextBlacklist and "Blacklist Expressions". A new order of the
  // panes has to be made in all three.
  const char* canvases[] = {"CanvasControlPanel", "CanvasAccounts", "CanvasWhitelist",     "CanvasBlacklist",
                            "CanvasIgnore",       "CanvasCountryFilter", "CanvasCorvian", "CanvasReportAbuse"};
  const char* captions[] = {"StaticTextGeneral", "StaticTextAccounts", "StaticTextWhitelist", "StaticTextBlacklist",
                            "StaticTextIgnore",  "StaticTextCountry",  "StaticTextCorvian",   "StaticTextReport"};
  const char* titles[] = {"General Preferences",   "Accounts Setup", "Whitelist Expressions", "Blacklist Expressions",
                          "Ignorelist Expressions", "Country Filter", "Corvian Filter",        "Report Email Abuse"};
  // Reads the text colour from the caption's palette; this is how the strip marks the pane in
  // front.
  auto colour = [&](int i) {
    return w->FindAs<ui::StaticText>(captions[i])->palette().color(QPalette::WindowText);
  };
  // Captures w by reference, as colour does. That matters at the end of the test, where w is set
  // to a new window and the same check then applies to that one.
  auto check = [&](int page) {
    EXPECT_EQ(w->ppPreference()->Value(), page);
    EXPECT_EQ(w->windowTitle().toStdString(), titles[page]);
    for (int i = 0; i < 8; ++i) {
      // Black for the pane shown and mid grey for the seven others. Checking all eight also
      // catches a caption that stayed black after the pane was left.
      EXPECT_EQ(colour(i), i == page ? QColor(0, 0, 0) : QColor(128, 128, 128)) << captions[i];
    }
  };
  check(0);  // as opened
  // In an order that visits every pane, repeats one and goes back.
  for (int page : {3, 3, 7, 1, 0, 6, 2, 5, 4, 0}) {
    SCOPED_TRACE(page);
    // Set again before each click, so every switch is tested with unsaved text in the whitelist
    // field, including the second click on page 3 in a row.
    w->Whitelist().Field()->Text("typed");  // edits survive switching
    // The handler is a member that can be empty, so it is tested before being called.
    ASSERT_TRUE(w->FindAs<ui::Canvas>(canvases[page])->MouseDown);
    // Calls the handler directly, with a point inside the 48 by 48 canvas. The result is false
    // whether the pane changes or is already in front.
    EXPECT_FALSE(w->FindAs<ui::Canvas>(canvases[page])->MouseDown(5, 5));
    check(page);
    EXPECT_EQ(w->Whitelist().Field()->Text(), "typed");
  }

  // A window opened again starts on the General pane.
  w->FindAs<ui::Canvas>("CanvasReportAbuse")->MouseDown(1, 1);
  ui::Guarded<PreferencesWindow> closed(w);
  w->Close();
  uitest::Settle();
  // Makes sure the old window is really gone, since asking for the instance while it was open
  // would return that same window.
  EXPECT_TRUE(closed.isNull());
  w = PreferencesWindow::PreferencesWindowInstance();
  // The new window must have the title and the caption colours of the General pane as well, not
  // just its page number.
  check(0);
}

}  // namespace
