// The settings window's last four control builders: the rest of the SMTP group and of the
// General, Corvian and Report panes, the list tools (import, export, search, the obfuscated
// words, the shared blacklist), the GeoIP version label and the pane selector strip.
#include <QImage>
#include <QPalette>
#include <cassert>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/settings/PreferencesLayoutSupport.h"

using namespace prefs_layout;

namespace prefs_layout {

// Loads both pictures on every call, but composes them just when the loaded pair differs from the
// one remembered for these two names. CreateControls4 uses it for the status balls and
// CreateControls5 for the selectors, each time on a canvas that has already been made.
ui::Picture MaskedPicture(const std::string& file, const std::string& maskFile) {
  struct Entry {
    // The two sources are kept beside the result so that a later call can tell whether it still
    // fits them. Holding them also keeps their pixmaps alive, so a new pixmap cannot turn up at an
    // old address and be taken for the same one.
    ui::Picture base;
    ui::Picture mask;
    ui::Picture masked;
  };
  // Lives as long as the program, and entries are not removed: one for each pair of names asked
  // for.
  static std::map<std::string, Entry> cache;
  ui::Picture base = ui::LoadPicture(file);
  ui::Picture mask = ui::LoadPicture(maskFile);
  // Without a mask the plain picture is still returned, and without the picture the result is
  // null, so a caller may get either. Neither case touches the cache, so a later call tries the
  // load again.
  if (!base || !mask) return base;
  // The line break keeps the two names apart in the key, so "a" with "bc" and "ab" with "c" get
  // separate entries. A pair not seen before gets an entry with three null pictures.
  Entry& e = cache[file + "\n" + maskFile];
  // This compares pointers, not pixels. A fresh entry holds nulls and both loaded pictures are
  // non-null here, so the first call always composes; later calls do so again just when
  // LoadPicture gives a different object.
  if (e.base != base || e.mask != mask) {
    // ARGB32 stores each pixel as one QRgb with colours not premultiplied by alpha, which the cast
    // of the scan line below and the writing of plain colour values both depend on.
    QImage image = base->toImage().convertToFormat(QImage::Format_ARGB32);
    // Grayscale8 gives one byte per pixel, so the mask can be indexed by x just as the picture is,
    // whatever format the mask file had.
    const QImage grey = mask->toImage().convertToFormat(QImage::Format_Grayscale8);
    // Both loops stop at the smaller of the two sizes. Where the mask is smaller, the pixels
    // beyond it keep the alpha they had; where it is larger, the excess is ignored.
    for (int y = 0; y < image.height() && y < grey.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      const uchar* level = grey.constScanLine(y);
      for (int x = 0; x < image.width() && x < grey.width(); ++x) {
        // The colour stays and the alpha is replaced, so any transparency the picture itself had
        // is lost under the mask. A mask level of 0 gives alpha 255, 64 gives 191 and 255 gives 0.
        line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), 255 - level[x]);
      }
    }
    // All three are stored together, so the remembered sources always belong to the remembered
    // result.
    e = {base, mask, std::make_shared<const QPixmap>(QPixmap::fromImage(image))};
  }
  // Hands out a shared pointer, so callers asking for the same pair share one pixmap, which is
  // const for that reason.
  return e.masked;
}

}  // namespace prefs_layout

namespace {

constexpr const char* kSMTPGroup = "SMTPServerGroupBox";

// The values here are written as the pane shows them: StaticText34 puts a "." in front of
// RatingThresholdEditField, so its initial text 90 reads as .90. Keep the example in step with
// that field if its format changes.
const char* const kThresholdHelp =
    "Messages rated BELOW this value will be cleared. \r"
    "e.g.\r"
    "You have your setting at .90...\r"
    "Message is rated at .51 - cleared, marked as ham.\r"
    "Message is rated at .94 - rejected, marked as spam.";

// Short form for a page's caption text, always 20 high. The page number goes through OnPage
// because panels count from 1: kReportPage is 7, so its labels get panel 8. Passing the bare
// number would put them a page too early.
ui::ControlDecl Label(const char* name, const char* parent, PageNumber page, int left, int top, int width,
                      const char* text, Align align) {
  return {.kind = ControlKind::StaticText, .name = name, .parent = parent, .panel = OnPage(page), .left = left,
          .top = top, .width = width, .height = 20, .text = text, .align = align};
}
// The initial text comes before the help tag, so a field with help but no text must pass "" first,
// as SMTPServerUserNameEditField does. Fields needing a password flag or an input mask are written
// out in full, since this form has no place for them.
ui::ControlDecl Field(const char* name, const char* parent, PageNumber page, int left, int top, int width,
                      const char* text = "", const char* help = "") {
  return {.kind = ControlKind::EditField, .name = name, .parent = parent, .panel = OnPage(page), .left = left,
          .top = top, .width = width, .height = 20, .text = text, .helpTag = help};
}
// For buttons with words and no picture. The caption is centred unless an alignment is given; the
// General pane passes Align::Left so that its plain buttons line up with the switches, which are
// left-aligned too.
ui::ControlDecl Button(const char* name, const char* parent, PageNumber page, int left, int top, int width, int height,
                       const char* caption, const char* help, Align align = Align::Center) {
  return {.kind = ControlKind::BevelButton, .name = name, .parent = parent, .panel = OnPage(page), .left = left,
          .top = top, .width = width, .height = height, .text = caption, .helpTag = help, .align = align};
}
// Sets no caption, so the help tag is where the button's purpose is put into words. Give each one
// a tag.
ui::ControlDecl IconButton(const char* name, const char* parent, PageNumber page, int left, int top, int width,
                           int height, const char* picture, const char* help) {
  return {.kind = ControlKind::BevelButton, .name = name, .parent = parent, .panel = OnPage(page), .left = left,
          .top = top, .width = width, .height = height, .helpTag = help, .picture = picture, .align = Align::Center,
          .iconOnly = true};
}
// The picture may be "" when it has to be drawn through a mask: a declaration names one picture
// file, so Canvas1 and Canvas2 get their backdrop after they have been made.
ui::ControlDecl Image(const char* name, const char* parent, PageNumber page, int left, int top, int width, int height,
                      const char* picture, const char* help) {
  return {.kind = ControlKind::Canvas, .name = name, .parent = parent, .panel = OnPage(page), .left = left, .top = top,
          .width = width, .height = height, .helpTag = help, .picture = picture};
}
// Top and height match the 20 by 20 search picture declared just before each field, and the field
// begins about where the picture ends: for the whitelist, 462 + 20 = 482. Move the two together.
ui::ControlDecl SearchField(const char* name, PageNumber page, int left, int width, const char* help) {
  return {.kind = ControlKind::EditField, .name = name, .parent = kPanel, .panel = OnPage(page), .left = left,
          .top = 100, .width = width, .height = 20, .helpTag = help, .border = false};
}

}  // namespace

namespace prefs_layout {

// Selector, caption and title data all come from here, so CreateControls5 and CreateControls6 walk
// the same rows in the same order.
std::span<const Page> Pages() {
// Drops the page's name and passes the rest of the row straight into Page, by position. The order
// of a row's values must therefore match the order of Page's fields; swapping two numbers would
// still compile and misplace the control.
#define BRISKO_PREFERENCES_PAGE_LINE(Name, ...) Page{__VA_ARGS__},
  // The rows and kPageCount expand from the same table, so the array is exactly filled and a page
  // number is also its index: kCountryPage is 5 and so is its row. Being static, the array
  // outlives the span returned below.
  static constexpr Page kPages[kPageCount] = {BRISKO_PREFERENCES_PAGES(BRISKO_PREFERENCES_PAGE_LINE)};
#undef BRISKO_PREFERENCES_PAGE_LINE
  return kPages;
}

namespace {

namespace general = modGeneralSettings;

// Captions are stored without their state, which SwitchCaption adds. The control names are lookup
// keys and must match, letter for letter, the names given to Switch in the builders. A new switch
// needs a row here and a Switch call in a builder. The table is constexpr so that the check below
// can read it while compiling.
constexpr GeneralSwitch kGeneralSwitches[] = {
    {"DebugBevelButton", "Debug Log", general::kDebug, "On, generating log.txt.", "Off, not generating log.txt."},
    {"TrainingBevelButton", "Collect Email For Training", general::kTraining, "On, collecting training messages.",
     "Off, not collecting training messages."},
    {"CollectingSpamBevelButton", "Collect Email For Reporting", general::kAbuseCollecting,
     "On, collecting spam for abuse reporting.", "Off, not collecting spam for abuse reporting."},
    {"PromptBeforeExitBevelButton", "Prompt Before Exit", general::kPromptBeforeExit,
     "On, prompt me before exiting program.", "Off, do not prompt me before exiting."},
    {"ForwardEmailBevelButton", "Forward Valid Email To iPhone", general::kForwardEmail,
     "On, forward my email to the address below.", "Off, do not forward my email."},
    {"MoveTrainedAsBadToReportingBevelButton", "Move Messages Trained As Bad To Reporting",
     general::kMoveTrainedAsBadToReporting, "On, move messages trained as bad to reporting.",
     "Off, do not move messages trained as bad to reporting."},
    {"EmailContainingImagesMustBeFriendBevelButton", "Email Containing Images Must Be Friend",
     general::kEmailWithImagesMustBeFriend, "On, email containing images must be from a friend.",
     "Off, email containing images will be processed as usual."},
    {"EnforceURLCountryBlockingBevelButton", "Enforce Country Filter For URLs", general::kEnforceCountryFilterForURLs,
     "Embedded URLs will be checked against Country Filter", "Embedded URLs will not be checked against Country Filter"},
    {"ObfuscatedWordAsSpamBevelButton", "Obfuscated Word Is Spam", general::kObfuscatedWordsAreSpam,
     "Obfuscated words, like v1agra, will mark the message as spam.",
     "Obfuscated words, like v1agra, will be parsed and rated with all other words."},
    {"AddTrainedAsGoodToFriends", "Add Trained As Good To Friends", general::kAddTrainedAsGoodToFriends,
     "On, messages trained as good will be added to friends list.",
     "Off, messages trained as good will not be added to friends list."},
    {"MarkMassMailerAsSpamBevelButton", "Mark Mass Mailer As Spam", general::kMarkTheBatAsSpam,
     "On, email that contains the X-Mailer header from Mass Mailer will be marked as spam.",
     "Off, email that contains the X-Mailer header from Mass Mailer will be rated as usual."},
};

// Every switch setting is shown by one switch of the pane, and by one only.
constexpr bool EachSwitchSettingOnce() {
  // The walk goes over the settings rather than the rows, because a setting with no row at all
  // would not be noticed from the rows.
  for (const general::Setting& s : general::kSettings) {
    // Settings read in some other way than as a switch need no row, so they are passed over.
    if (general::ReadOf(s.kind) != general::Read::kSwitch) continue;
    int rows = 0;
    // Counts all the rows instead of stopping at the first match; otherwise a second row for the
    // same setting would go unseen.
    for (const GeneralSwitch& row : kGeneralSwitches) rows += row.setting == s.key ? 1 : 0;
    // A count of 0 means the setting cannot be reached from the pane, and 2 means two controls
    // would show the same value.
    if (rows != 1) return false;
  }
  return true;
}
// Evaluated by the compiler, so adding a switch setting without its row, or copying a row and
// forgetting to change its setting, stops the build.
static_assert(EachSwitchSettingOnce(), "a switch setting without a switch of the General pane, or with two");

}  // namespace

// The span refers to the static table itself, so it and the addresses of its rows stay valid for
// the whole run.
std::span<const GeneralSwitch> GeneralSwitches() { return kGeneralSwitches; }

// A plain search from the top, which suits a table this short. The reference points into the
// table, so a caller may keep it.
const GeneralSwitch& GeneralSwitchOf(std::string_view control) {
  for (const GeneralSwitch& row : kGeneralSwitches) {
    // One side is a string_view, so this compares characters and not addresses; upper and lower
    // case count as different.
    if (row.control == control) return row;
  }
  // A string literal is never null, so its negation is false: the assert always fires here and
  // prints the text. Reaching this point means a control name and the table disagree.
  assert(!"a switch the table does not list");
  // Where NDEBUG removes the assert, this still ends the program, since there is no row to return
  // a reference to.
  std::abort();
}

// The space belongs to the suffix, so "Debug Log" becomes "Debug Log On" or "Debug Log Off".
// Captions in the table need no trailing space.
std::string SwitchCaption(const GeneralSwitch& row, bool on) { return std::string(row.caption) + (on ? " On" : " Off"); }

// The name does double duty: it names the control and finds its row, so a name missing from the
// table aborts while the window is being built. The page is fixed to General, whatever the parent.
ui::ControlDecl Switch(const char* name, const char* parent, int left, int top, int width, int tab) {
  // Caption, help tag and red ball all say off, so they agree with each other before the setting
  // is loaded. The tag is a bare "Off" here, not the row's offTag. Whatever turns a switch on has
  // to change all three.
  return {.kind = ControlKind::BevelButton, .name = name, .parent = parent, .panel = OnPage(kGeneralPage),
          .left = left, .top = top, .width = width, .height = 22, .tabIndex = tab,
          .text = SwitchCaption(GeneralSwitchOf(name), false), .helpTag = "Off", .picture = kOff, .align = Align::Left};
}

}  // namespace prefs_layout

namespace prefs_layout {

// The SMTP rows lie 23 apart (430, 453, 476, 499), labels right-aligned against their fields.
// Three controls start out of use: SMTPAbuseMessageEditField and StopReportingBevelButton are
// hidden, and ReportSelectedButton is disabled. The rating threshold field takes two digits
// through its "##" mask, with the arrows placed just to its right.
void CreateControls3(ui::Window& w) {
  // The order of the entries is the order of making, so add with care in the middle. Entries
  // written out in full must name their members in the order ControlDecl declares them, as C++
  // requires of designated initializers.
  const ui::ControlDecl controls[] = {
      // The rest of the SMTP server group (Report pane).
      Label("StaticText26", kSMTPGroup, kReportPage, 47, 430, 83, "Server Name", Align::Right),
      Label("StaticText29", kSMTPGroup, kReportPage, 347, 434, 44, "Port", Align::Right),
      Field("SMTPServerPortEditField", kSMTPGroup, kReportPage, 397, 430, 62, "",
            "The port number for your server.  Usually SMTP servers use port 25. You can get this value from the "
            "SMTP configuration for this server from your email client software, or contact your tech support for "
            "this server."),
      Label("StaticText27", kSMTPGroup, kReportPage, 47, 453, 83, "Username", Align::Right),
      Field("SMTPServerUserNameEditField", kSMTPGroup, kReportPage, 135, 453, 160, "", "Your user name."),
      {.kind = ControlKind::CheckBox, .name = "SMTPServerUseLoginCheckBox", .parent = kSMTPGroup,
       .panel = OnPage(kReportPage), .left = 372, .top = 453, .width = 100, .height = 20, .text = "Use Login",
       .helpTag = "Check this box if your SMTP server requires login."},
      Label("StaticText28", kSMTPGroup, kReportPage, 47, 476, 83, "Password", Align::Right),
      {.kind = ControlKind::EditField, .name = "SMTPServerPasswordEditField", .parent = kSMTPGroup,
       .panel = OnPage(kReportPage), .left = 135, .top = 476, .width = 160, .height = 20, .helpTag = "Your password.",
       .password = true},
      {.kind = ControlKind::CheckBox, .name = "SMTPServerUseSSLCheckBox", .parent = kSMTPGroup,
       .panel = OnPage(kReportPage), .left = 372, .top = 476, .width = 100, .height = 20, .text = "Use SSL",
       .helpTag = "Check this box if your SMTP server requires SSL."},
      Label("StaticText36", kSMTPGroup, kReportPage, 40, 499, 90, "Email Address", Align::Right),
      Field("SMTPEmailAddressEditField", kSMTPGroup, kReportPage, 135, 499, 200),
      Button("ReportingEditAbuseBevelButton", kSMTPGroup, kReportPage, 490, 428, 163, 22, "Edit Abuse Message",
             "Edit the abuse message that will show up at the top of your abuse complaints."),
      Button("RemoveDeletedAbuseReportsBevelButton", kSMTPGroup, kReportPage, 490, 450, 163, 22,
             "Remove Deleted Reports", "Remove deleted abuse reports from database."),
      {.kind = ControlKind::TextArea, .name = "SMTPAbuseMessageEditField", .parent = kSMTPGroup,
       .panel = OnPage(kReportPage), .left = 517, .top = 474, .width = 128, .height = 22, .visible = false},
      // The Report pane's Selected and Stop buttons.
      {.kind = ControlKind::BevelButton, .name = "ReportSelectedButton", .parent = kPanel,
       .panel = OnPage(kReportPage), .left = 250, .top = 336, .width = 64, .height = 20, .text = "Selected",
       .align = Align::Center, .enabled = false},
      {.kind = ControlKind::BevelButton, .name = "StopReportingBevelButton", .parent = kPanel,
       .panel = OnPage(kReportPage), .left = 316, .top = 354, .width = 16, .height = 16, .helpTag = "Stop!",
       .picture = "ballred_nomask.png", .align = Align::Center, .visible = false, .iconOnly = true},
      // General: HTTP port and the prompt-before-exit switch.
      Label("StaticText32", kPanel, kGeneralPage, 414, 313, 100, "HTTP Port", Align::Left),
      {.kind = ControlKind::EditField, .name = "HTTPPortEditField", .parent = kPanel, .panel = OnPage(kGeneralPage),
       .left = 414, .top = 336, .width = 50, .height = 20, .text = "80",
       .helpTag = "Your HTTP port.  Most users can use port 80 unless you've been told or know differently."},
      Switch("PromptBeforeExitBevelButton", kPanel, 413, 172, 240),
      // Corvian: the training row and the rating threshold.
      Button("TrainTestBevelButton", kPanel, kCorvianPage, 618, 335, 41, 22, "Test",
             "Test selected message using current settings."),
      {.kind = ControlKind::BevelButton, .name = "TrainDeleteBevelButton", .parent = kPanel,
       .panel = OnPage(kCorvianPage), .left = 215, .top = 335, .width = 65, .height = 22, .text = "Delete",
       .helpTag = "Delete training message.", .picture = "ballgray_nomask_graybkgnd.png", .align = Align::Left},
      Button("RemoveDeletedTrainingMessagesBevelButton", kPanel, kCorvianPage, 281, 335, 165, 22,
             "Remove Deleted Messages", "Remove deleted training messages from database."),
      {.kind = ControlKind::EditField, .name = "RatingThresholdEditField", .parent = kPanel,
       .panel = OnPage(kCorvianPage), .left = 473, .top = 335, .width = 26, .height = 20, .text = "90",
       .helpTag = kThresholdHelp, .mask = "##"},
      {.kind = ControlKind::UpDownArrows, .name = "RatingThresholdUpDownArrows", .parent = kPanel,
       .panel = OnPage(kCorvianPage), .left = 502, .top = 335, .width = 13, .height = 23},
      Label("StaticText33", kPanel, kCorvianPage, 518, 335, 102, "Rating Threshold", Align::Left),
      Label("StaticText34", kPanel, kCorvianPage, 455, 335, 14, ".", Align::Right),
      // Blacklist: the shared blacklist.
      Button("LoadtrelkBlacklistBevelButton", kPanel, kBlacklistPage, 141, 498, 80, 20, "Load trelk's",
             "Load latest Blacklist expressions from trelk web site."),
  };
  // One call for the whole list. The array is local, so it is gone once this builder returns.
  w.CreateControls(controls);
}

// The frames come first because later entries name GroupBox1, GroupBox3 and GroupBox4 as parents.
// Places do not count from the frame: in the Training box the switches at 149, 172 and 195 form
// one column at left 59, though the first has the panel as parent and the others GroupBox1.
// Changing a parent therefore needs no new coordinates. ForwardsListBox gives its id column width
// 0 and leaves the rest to the address.
void CreateControls4(ui::Window& w) {
  const ui::ControlDecl controls[] = {
      // General: the four frames, then what stands in them.
      {.kind = ControlKind::GroupBox, .name = "GroupBox1", .parent = kPanel, .panel = OnPage(kGeneralPage), .left = 39,
       .top = 99, .width = 350, .height = 153, .text = "Training"},
      {.kind = ControlKind::GroupBox, .name = "GroupBox2", .parent = kPanel, .panel = OnPage(kGeneralPage), .left = 39,
       .top = 264, .width = 350, .height = 100, .text = "Reporting"},
      {.kind = ControlKind::GroupBox, .name = "GroupBox3", .parent = kPanel, .panel = OnPage(kGeneralPage), .left = 39,
       .top = 376, .width = 623, .height = 143, .text = "Forwarding"},
      {.kind = ControlKind::GroupBox, .name = "GroupBox4", .parent = kPanel, .panel = OnPage(kGeneralPage),
       .left = 401, .top = 99, .width = 261, .height = 265, .text = "Settings"},
      Switch("EmailContainingImagesMustBeFriendBevelButton", kPanel, 59, 149, 310),
      Switch("MoveTrainedAsBadToReportingBevelButton", "GroupBox1", 59, 172, 310),
      Switch("AddTrainedAsGoodToFriends", "GroupBox1", 59, 195, 310),
      Switch("ForwardEmailBevelButton", kPanel, 59, 412, 310),
      Label("StaticText1", "GroupBox3", kGeneralPage, 63, 437, 180, "Forward To Email Address", Align::Left),
      Label("StaticText46", "GroupBox3", kGeneralPage, 237, 437, 100, "SMTP Port ", Align::Right),
      Field("ForwardPort", "GroupBox3", kGeneralPage, 341, 437, 28, "25"),
      Field("ForwardEmailAddressEditField", kPanel, kGeneralPage, 59, 459, 310),
      Button("RemoveDeletedForwardedBevelButton", kPanel, kGeneralPage, 59, 484, 310, 22,
             "Remove Deleted Forwarded Messages", "Remove deleted forwarded email from database.", Align::Left),
      {.kind = ControlKind::ListBox, .name = "ForwardsListBox", .parent = "GroupBox3", .panel = OnPage(kGeneralPage),
       .left = 381, .top = 412, .width = 264, .height = 67,
       .helpTag = "Email sent to one of these addresses will be forwarded to your forward to email address.  "
                  "Leaving this list empty will forward ALL email if Forward Valid Email is ON.",
       .columnCount = 2, .headings = {"id", "Forward Email That Is To"}, .columnWidths = "0,*"},
      Field("ForwardToEditField", "GroupBox3", kGeneralPage, 381, 484, 208),
      IconButton("AddForwardButton", "GroupBox3", kGeneralPage, 593, 484, 25, 22, "addbuttonicon.png", "Add"),
      IconButton("DeleteForwardButton", "GroupBox3", kGeneralPage, 620, 484, 25, 22, "deletebuttonicon.png", "Delete"),
      Button("CompressBriskoDatabaseBevelButton", kPanel, kGeneralPage, 413, 125, 240, 22, "Compress Database",
             "Compress Brisko database.", Align::Left),
      Switch("ObfuscatedWordAsSpamBevelButton", "GroupBox4", 413, 195, 240),
      Switch("EnforceURLCountryBlockingBevelButton", "GroupBox4", 413, 218, 240),
      Switch("MarkMassMailerAsSpamBevelButton", "GroupBox4", 413, 241, 240),
      Label("StaticText47", "GroupBox4", kGeneralPage, 413, 268, 204, "Message Size Threshold (Bytes)", Align::Left),
      Field("MessageSizeThresholdEditField", "GroupBox4", kGeneralPage, 413, 291, 103, "",
            "Messages above this size will be passed through to your email client unrated.  This is helpful for "
            "users with very slow Internet connections that regularly get large email attachments."),
      // Corvian: the training row's label.
      Label("StaticText45", kPanel, kCorvianPage, 27, 336, 52, "Train -", Align::Right),
      // Report: the row's label and the legend of the status balls.
      Label("StaticText35", kPanel, kReportPage, 135, 336, 51, "Report -", Align::Right),
      Image("Canvas2", kPanel, kReportPage, 227, 363, 17, 17, "", ""),
      Label("StaticText38", kPanel, kReportPage, 245, 362, 80, "=Reported", Align::Left),
      Image("Canvas1", kPanel, kReportPage, 227, 385, 17, 17, "",
            "Emails with a red status indicator have not been reported."),
      Label("StaticText39", kPanel, kReportPage, 245, 383, 115, "=Not Reported", Align::Left),
      Label("StaticText40", kPanel, kReportPage, 347, 382, 65, "Reports", Align::Right),
      // Friends: export.
      Button("FriendsExportButton", kPanel, kWhitelistPage, 86, 498, 48, 20, "Export", "Export Friends"),
  };
  w.CreateControls(controls);
  // Must follow CreateControls, since the lookup needs the finished control. If there is no canvas
  // of that name, nothing is set and the legend simply lacks its ball. Grey stands beside
  // "=Reported".
  if (ui::Canvas* c = w.FindAs<ui::Canvas>("Canvas2")) c->Backdrop(MaskedPicture("ballgray.png", "ballmask.png"));
  // Red stands beside "=Not Reported". The mask is the same file as for the grey ball, but the
  // cache key holds both names, so the two results do not mix.
  if (ui::Canvas* c = w.FindAs<ui::Canvas>("Canvas1")) c->Backdrop(MaskedPicture("ballred.png", "ballmask.png"));
}

void CreateControls5(ui::Window& w) {
  const ui::ControlDecl controls[] = {
      Button("WhitelistImportButton", kPanel, kWhitelistPage, 350, 498, 48, 20, "Import", "Import Whitelist"),
      Button("WhitelistExportButton", kPanel, kWhitelistPage, 402, 498, 48, 20, "Export", "Export Whitelist"),
      Button("BlacklistImportButton", kPanel, kBlacklistPage, 37, 498, 48, 20, "Import", "Import Blacklist"),
      Button("BlacklistExportButton", kPanel, kBlacklistPage, 89, 498, 48, 20, "Export", "Export Blacklist"),
      Button("IgnorelistImportButton", kPanel, kIgnorelistPage, 146, 498, 48, 20, "Import", "Import Ignorelist"),
      Button("IgnorelistExportButton", kPanel, kIgnorelistPage, 198, 498, 48, 20, "Export", "Export Ignorelist"),
      Image("SearchFriendsCanvas", kPanel, kWhitelistPage, 144, 100, 20, 20, "search_inactive.png",
            "Search for Friend"),
      SearchField("SearchFriendsEditField", kWhitelistPage, 163, 181, "Search for Friend"),
      Image("SearchWhitelistCanvas", kPanel, kWhitelistPage, 462, 100, 20, 20, "search_inactive.png",
            "Search for Whitelist"),
      SearchField("SearchWhitelistEditField", kWhitelistPage, 482, 181, "Search Whitelist"),
      Image("SearchBlacklistCanvas", kPanel, kBlacklistPage, 149, 100, 20, 20, "search_inactive.png",
            "Search Blacklist"),
      SearchField("SearchBlacklistEditField", kBlacklistPage, 169, 175, "Search Blacklist"),
      Image("SearchIgnorelistCanvas", kPanel, kIgnorelistPage, 353, 100, 20, 20, "search_inactive.png",
            "Search Ignorelist"),
      SearchField("SearchIgnorelistEditField", kIgnorelistPage, 373, 181, "Search Ignorelist"),
      {.kind = ControlKind::ListBox, .name = "ObfuscationListBox", .parent = kPanel, .panel = OnPage(kBlacklistPage),
       .left = 350, .top = 126, .width = 313, .height = 332,
       .helpTag = "Regular Expressions for words in this list will be generated at startup to find purposely "
                  "mispelled words, e.g. v1agr@, c1alis, etc...",
       .columnCount = 2, .headings = {"", "Obfuscated Words Check"}, .columnWidths = "0,*"},
      Field("ObfuscatedWordEditField", kPanel, kBlacklistPage, 350, 466, 184, "", "Obfuscated word content."),
      IconButton("ObfuscatedEditBevelButton", kPanel, kBlacklistPage, 541, 466, 22, 22, "modifybuttonicon.png",
                 "Update"),
      IconButton("ObfuscatedAddBevelButton", kPanel, kBlacklistPage, 571, 466, 22, 22, "addbuttonicon.png", "Add"),
      IconButton("ObfuscatedDeleteBevelButton", kPanel, kBlacklistPage, 592, 466, 22, 22, "deletebuttonicon.png",
                 "Delete"),
      {.kind = ControlKind::StaticText, .name = "GeoIPDatabaseVersionStaticText", .parent = kPanel,
       .panel = OnPage(kCountryPage), .left = 34, .top = 97, .width = 218, .height = 20,
       .text = "geoip database version (legacy)", .align = Align::Left, .textColour = 0x0000FF},
  };
  // The page controls are made before the selectors, which are not part of this list because their
  // data comes from the page table.
  w.CreateControls(controls);

  // The pane selectors, on the window above the page panel.
  for (const Page& s : Pages()) {
    // No parent or panel is given, unlike the controls of a page, because the strip has to stay
    // while pages change. The lefts in the table step by 73 (20, 93, 166 up to 531), which leaves
    // 25 between pictures 48 wide.
    w.CreateControl({.kind = ControlKind::Canvas, .name = s.selector, .left = s.left, .top = s.top, .width = 48,
                     .height = 48, .helpTag = s.help});
    // The picture is set here and not in the declaration because it needs its mask. A selector
    // whose picture fails to load is still made, with its help tag.
    if (ui::Canvas* c = w.FindAs<ui::Canvas>(s.selector)) c->Backdrop(MaskedPicture(s.picture, s.mask));
  }
}

// Finishes the strip: the line at 79 lies just under the captions, which end at 57 + 20 = 77. It
// then makes one caption for each page.
void CreateControls6(ui::Window& w) {
  w.CreateControl({.kind = ControlKind::Line, .name = "Line1", .left = 0, .top = 79, .width = 700, .height = 1});
  // The declaration above sets no colour, so the line is recoloured once it exists; if it is not
  // found, the window goes on without that.
  if (ui::Shape* line = w.FindAs<ui::Shape>("Line1")) {
    // A copy, because the widget's own palette can only be read; the change takes effect when the
    // copy is set back. The other colour roles stay as they were.
    QPalette palette = line->palette();
    palette.setColor(QPalette::Mid, QColor(140, 140, 140));
    line->setPalette(palette);
  }
  // The first page shows as the window opens: its caption stands out.
  for (const Page& s : Pages()) {
    // Comparing addresses works because every call of Pages gives a span over the same static
    // array. Just the first row matches, which is the General page.
    const bool first = &s == &Pages().front();
    // The two numbers of a caption in the page table are its left and width; the top is the same
    // for all and is fixed here. Left and width are chosen to centre the text under its picture:
    // for Accounts, 86 + 62 / 2 = 117 and 93 + 48 / 2 = 117. The first caption is black and the
    // others grey.
    w.CreateControl({.kind = ControlKind::StaticText, .name = s.caption, .left = s.captionLeft, .top = 57,
                     .width = s.captionWidth, .height = 20, .text = s.text, .align = Align::Center,
                     .textColour = first ? 0x000000 : 0x666666});
  }
}

}  // namespace prefs_layout
