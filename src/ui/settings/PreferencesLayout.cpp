// The settings window's own properties, the order in which its controls are made, and the first
// three control builders: the page panel, the Accounts pane, the list panes' lists with their
// fields and buttons, the country list, the Corvian word lists and training messages, the Report
// pane's list, preview and SMTP server group, and the General pane's first three switches.
#include "ui/settings/PreferencesLayoutSupport.h"
#include "ui/splitter/SmartSplitter.h"
#include "ui/splitter/WindowSplitterHost.h"

using namespace prefs_layout;

namespace {

// One constant serves both as the group box's own name and as the parent name in the controls that
// stand on it, so the two cannot drift apart.
constexpr const char* kAccountsGroup = "AccountsGroupBox";

// Adjacent literals are joined by the compiler with nothing between them. The space at the end of
// each piece separates the words and must stay when the text is rewrapped.
const char* const kLocalPortHelp =
    "This is the port that Brisko will \"listen\" on for this account.  Each account will have it's own port, in "
    "ascending order.  E.g. the first account could be 2020, the next 2021, etc...";
const char* const kRemoteServerHelp =
    "This is the remote POP, or IMAP server to which Brisko will connect.  You can get this value from your email "
    "client.";
// The port numbers are examples for the reader and set nothing: a new account starts with an empty
// remote port, and the type popup's handler writes the type cell alone.
const char* const kRemotePortHelp =
    "This is the port that Brisko will \"connect\" to for this account.  You can get this value from your current "
    "email client.  E.g. a POP account might be 110, a POP SSL account might be 995, and IMAP account might be 143, "
    "etc...";
// The \r characters are the line breaks of the help text, and two in a row leave an empty line
// between paragraphs.
const char* const kProperNamesHelp =
    "A very powerful Brisko feature.  Typically, when spammers send you an email, they \"guess\" your proper name.  "
    "E.g. you receive an email to \r"
    "\"Tomas\" orvo@yourdomain.example.  \r"
    "Your proper name is Orvo, but the spammer guessed Tomas.  This feature would catch that.\r"
    "\r"
    "Leaving this field blank will turn off this feature.\r"
    "\r"
    "This is a comma separated field, e.g.\r"
    "orvo, orvald, velmaren";
// Like the proper names, these entries go into the account's cell exactly as typed. The Accounts
// pane neither splits them at the commas nor trims the spaces around them, so whoever reads the
// cell has to do both.
const char* const kEmailDesignatesHelp =
    "Another powerful Brisko feature.  If you receive email forwards from multiple accounts through this email "
    "account, this feature will catch spammer \"guesses\" at email addresses in your domain.  E.g. you receive a "
    "spam email to jsmith@yourdomain.example, when no such account exists, but it finds it's way to your "
    "\"catch-all\" account, and is forwarded to you. \r"
    "\r"
    "Leaving this field blank will turn off this feature.\r"
    "\r"
    "This is a comma separated field, e.g.\r"
    "orvo@yourdomain.example, support@yourdomain.example, webmaster@yourdomain.example";

// The list panes' icon buttons: update, add, delete.
ui::ControlDecl IconButton(const char* name, PageNumber page, int left, int top, int tab, const char* picture,
                           const char* help) {
  // Designated initialisers must follow the order in which ControlDecl declares its members, so a
  // new property has to be slotted in at its place. Members left out take their defaults. The
  // button has a picture and no caption, which leaves the help tag as its only words. Size, font
  // and locks are fixed here for all list panes, while the caller gives the page, position and tab
  // index.
  return {.kind = ControlKind::BevelButton, .name = name, .parent = kPanel, .panel = OnPage(page), .left = left,
          .top = top, .width = 22, .height = 20, .tabIndex = tab, .helpTag = help, .picture = picture,
          .font = kIconFont, .align = Align::Center, .locks = kRightBottom, .iconOnly = true};
}
// The controls made with this are named ...EditButton, for example FriendsEditButton, though the
// help tag shown to the user says "Update".
ui::ControlDecl UpdateButton(const char* name, PageNumber page, int left, int top, int tab) {
  return IconButton(name, page, left, top, tab, "modifybuttonicon.png", "Update");
}
// Differs from the update and delete buttons in picture and help text alone; a change to the
// shared look belongs in IconButton.
ui::ControlDecl AddButton(const char* name, PageNumber page, int left, int top, int tab) {
  return IconButton(name, page, left, top, tab, "addbuttonicon.png", "Add");
}
// The callers place this button 20 or 21 to the right of the add button, which is 22 wide, so the
// two share their border: 245 and 265 on the friends list, 560 and 581 on the whitelist. Widening
// IconButton means moving these positions as well.
ui::ControlDecl DeleteButton(const char* name, PageNumber page, int left, int top, int tab) {
  return IconButton(name, page, left, top, tab, "deletebuttonicon.png", "Delete");
}
// A text button of the list panes (Import, Test).
ui::ControlDecl TextButton(const char* name, PageNumber page, int left, int top, int width, int tab,
                           const char* caption, const char* help) {
  // The width is a parameter because the captions and the room beside them differ: Import uses 48,
  // the Test buttons 52, 54 and 60.
  return {.kind = ControlKind::BevelButton, .name = name, .parent = kPanel, .panel = OnPage(page), .left = left,
          .top = top, .width = width, .height = 20, .tabIndex = tab, .text = caption, .helpTag = help,
          .align = Align::Center, .locks = kRightBottom};
}
// A keyed list of the list panes: the key in a hidden column, the text in the other.
ui::ControlDecl KeyedList(const char* name, PageNumber page, int left, int top, int width, int height, int tab,
                          const char* heading, const char* help) {
  // The widths "0,*" give the key column no width and the text column all the rest, so the key
  // stays in cell 0 for the code while the user sees one column. Headings, widths and columnCount
  // describe the same two columns and have to change together.
  return {.kind = ControlKind::ListBox, .name = name, .parent = kPanel, .panel = OnPage(page), .left = left, .top = top,
          .width = width, .height = height, .tabIndex = tab, .helpTag = help, .locks = kAllLocks,
          .columnCount = 2, .headings = {" ", heading}, .columnWidths = "0,*", .rowHeight = 16};
}
ui::ControlDecl ListField(const char* name, PageNumber page, int left, int top, int width, int tab, const char* help) {
  // The entry field below a keyed list. It is locked left, right and bottom, whereas the buttons
  // beside it are locked right and bottom.
  return {.kind = ControlKind::EditField, .name = name, .parent = kPanel, .panel = OnPage(page), .left = left,
          .top = top, .width = width, .height = 20, .tabIndex = tab, .helpTag = help, .locks = kLeftRightBottom};
}
// The Corvian word lists: key, word and weight, several rows selectable.
ui::ControlDecl WordList(const char* name, int left, int tab, const char* heading, const char* help) {
  // Top and height are fixed because the good and bad lists stand side by side on one page. Each
  // ends at 365 + 100 = 465, six above the entry fields at 471. The left list spans 34 to 344 and
  // the right one starts at 350, which is the same gap of six. The key column is hidden by its
  // zero width, as in KeyedList, but here several rows can be selected.
  return {.kind = ControlKind::ListBox, .name = name, .parent = kPanel, .panel = OnPage(kCorvianPage), .left = left,
          .top = 365, .width = 310, .height = 100, .tabIndex = tab, .helpTag = help, .columnCount = 3,
          .headings = {"", heading, "Weight"}, .columnWidths = "0,256,64", .multipleSelection = true,
          .rowHeight = 16};
}
// The mask is empty unless the caller gives one. The two weight fields pass "###", while the word
// and total fields go without.
ui::ControlDecl WordField(const char* name, int left, int top, int width, int tab, const char* help,
                          const char* mask = "") {
  return {.kind = ControlKind::EditField, .name = name, .parent = kPanel, .panel = OnPage(kCorvianPage), .left = left,
          .top = top, .width = width, .height = 20, .tabIndex = tab, .helpTag = help, .mask = mask};
}
// Positions are on the window's scale, not relative to the group box. The group starts at 233 and
// is 420 wide, so it ends at 653; the description field runs from 364 to 624, which lies inside on
// that scale but would overrun the group if counted from its left edge. Moving the group therefore
// means moving each control on it too.
ui::ControlDecl AccountField(const char* name, int left, int top, int width, int tab, const char* help) {
  return {.kind = ControlKind::EditField, .name = name, .parent = kAccountsGroup, .panel = OnPage(kAccountsPage),
          .left = left, .top = top, .width = width, .height = 20, .tabIndex = tab, .helpTag = help};
}
// Left and width are chosen together so that the captions end at nearly the same place: 277 + 79 =
// 356 for Description, 239 + 116 = 355 for Email designates. The controls beside them start at 363
// to 365. A longer caption needs a smaller left and a larger width by the same amount.
ui::ControlDecl AccountLabel(const char* name, int left, int top, int width, int tab, const char* text) {
  return {.kind = ControlKind::StaticText, .name = name, .parent = kAccountsGroup, .panel = OnPage(kAccountsPage),
          .left = left, .top = top, .width = width, .height = 20, .tabIndex = tab, .text = text};
}

// Both bars, SmartSplitter1 on the Corvian page and SmartSplitter2 on the Report page, are made
// from this one set, so a changed limit or switch affects the two panes alike.
const SmartSplitterDecl kBar{.DisableLiveDrag = false, .showWarningsDialogs = false, .StopAtMaxOffset = true,
                             .StopAtMinOffset = true, .doNotAttachEmbeddedControls = false, .handleDimple = false,
                             .StayProportional = true, .MinLimitOffset = 100, .MaxLimitOffset = 100, .MinLimit = 50,
                             .MaxLimit = 375, .handleLarge = false};

// The position is fixed since both pages that use a bar have the same geometry: a list from 103 to
// 207 and a preview from 219. The bar, 209 to 217, leaves two free on either side. If one page's
// list changes height, the top has to become a parameter.
ui::ControlDecl Bar(const char* name, PageNumber page, int tab) {
  return {.kind = ControlKind::Canvas, .name = name, .parent = kPanel, .panel = OnPage(page), .left = 307, .top = 209,
          .width = 100, .height = 8, .tabIndex = tab, .locks = kLeftTopRight};
}

}  // namespace

namespace prefs_layout {

// The size goes with the page panel made in CreateControls0. The panel ends at 20 + 660 = 680
// across and 89 + 445 = 534 down, which leaves a margin of 20 to the right and bottom edges of the
// 700 by 554 window. Change the two together.
void Frame(ui::Window& w) {
  w.ApplyLayout({.title = "Preferences", .width = 700, .height = 554, .resizable = false, .minWidth = 64,
                 .minHeight = 64, .maxWidth = 32000, .maxHeight = 32000, .frame = ui::FrameKind::Document,
                 .closeBox = true, .minimiseBox = false, .maximiseBox = false, .menuBar = true, .visible = true});
}

// Makes the complete window in a fixed order. Handlers are bound by control name, so BindHandlers
// belongs after this.
void Build(ui::Window& w) {
  // The window's own properties come first, so the controls are made in a window that already has
  // its title, size and frame.
  Frame(w);
  // This builder has to precede the others: it makes the page panel on which the later controls
  // stand.
  CreateControls0(w);
  CreateControls1(w);
  CreateControls2(w);
  CreateControls3(w);
  CreateControls4(w);
  CreateControls5(w);
  CreateControls6(w);
}

// Parents stand before the controls that name them: the page panel opens the table, and the
// accounts group box comes ahead of its fields and labels. Keep that order when adding rows. Tab
// indexes count within a parent, so the account list on the panel and the description field on the
// group can both have 0.
void CreateControls0(ui::Window& w) {
  // The account list is also the pane's working store. Its 11 columns hold one account per row,
  // and the widths hide all but the second, so the user sees the description while the handlers
  // read and write the hidden cells. A new account property needs a heading, a width and a higher
  // columnCount here, and a matching column in modAccounts. The enabled and type popups save the
  // position of the chosen item, so new items belong at the end.
  const ui::ControlDecl controls[] = {
      {.kind = ControlKind::PagePanel, .name = "ppPreference", .left = 20, .top = 89, .width = 660, .height = 445,
       .tabIndex = 0, .value = 0, .panelCount = kPageCount},
      // Accounts.
      {.kind = ControlKind::ListBox, .name = "AccountsListBox", .parent = kPanel, .panel = OnPage(kAccountsPage),
       .left = 34, .top = 103, .width = 194, .height = 385, .tabIndex = 0, .helpTag = "List of your email accounts.",
       .columnCount = 11,
       .headings = {"id", "Accounts", "enabled", "type", "emailaddress", "localserver", "localport", "remoteserver",
                    "remoteport", "propernames", "emaildesignates"},
       .columnWidths = "0,*,0,0,0,0,0,0,0,0,0", .rowHeight = 22},
      {.kind = ControlKind::BevelButton, .name = "AddAccountButton", .parent = kPanel, .panel = OnPage(kAccountsPage),
       .left = 171, .top = 493, .width = 25, .height = 22, .tabIndex = 1, .picture = "addbuttonicon.png",
       .align = Align::Center, .iconOnly = true},
      {.kind = ControlKind::BevelButton, .name = "DeleteAccountButton", .parent = kPanel,
       .panel = OnPage(kAccountsPage), .left = 197, .top = 493, .width = 25, .height = 22, .tabIndex = 2,
       .picture = "deletebuttonicon.png", .align = Align::Center, .iconOnly = true},
      {.kind = ControlKind::GroupBox, .name = kAccountsGroup, .parent = kPanel, .panel = OnPage(kAccountsPage),
       .left = 233, .top = 103, .width = 420, .height = 384, .tabIndex = 3},
      AccountField("AccountDescriptionEditField", 364, 121, 260, 0,
                   "Account description.  e.g. Orvo's Comcast account."),
      AccountLabel("StaticText10", 277, 121, 79, 1, "Description:"),
      {.kind = ControlKind::PopupMenu, .name = "AccountEnabledPopupMenu", .parent = kAccountsGroup,
       .panel = OnPage(kAccountsPage), .left = 365, .top = 146, .width = 152, .height = 24, .tabIndex = 2,
       .helpTag = "Account status.  If this is not Enabled, the e-mail account will not be checked.",
       .font = {.size = 12}, .items = {"Enabled", "Disabled"}, .value = 0},
      AccountLabel("StaticText11", 277, 146, 79, 3, "Account is:"),
      {.kind = ControlKind::Canvas, .name = "AccountEnabledCanvas", .parent = kAccountsGroup,
       .panel = OnPage(kAccountsPage), .left = 247, .top = 134, .width = 16, .height = 16, .tabIndex = 4,
       .picture = "ballgreen.png"},
      AccountLabel("StaticText12", 286, 178, 70, 5, "Type:"),
      {.kind = ControlKind::PopupMenu, .name = "AccountTypePopupMenu", .parent = kAccountsGroup,
       .panel = OnPage(kAccountsPage), .left = 364, .top = 178, .width = 152, .height = 24, .tabIndex = 6,
       .helpTag = "Type of account.  This should match your email client's settings.", .font = {.size = 12},
       .items = {"POP", "POP SSL", "IMAP", "IMAP SSL"}, .value = 0},
      AccountLabel("StaticText13", 269, 211, 86, 7, "Email address:"),
      AccountField("AccountEmailAddressEditField", 363, 211, 261, 8, "This account's email address."),
      AccountField("AccountLocalServerEditField", 363, 259, 261, 9,
                   "This is your computer's name.  In almost every instance, you can use localhost for this entry."),
      AccountLabel("StaticText16", 269, 259, 86, 10, "Local server:"),
      AccountField("AccountLocalPortEditField", 363, 282, 60, 11, kLocalPortHelp),
      AccountLabel("StaticText17", 273, 282, 82, 12, "Local port:"),
      AccountField("AccountRemoteServerEditField", 363, 305, 260, 13, kRemoteServerHelp),
      AccountLabel("StaticText18", 255, 305, 100, 14, "Remote server:"),
      AccountField("AccountRemotePortEditField", 363, 328, 60, 15, kRemotePortHelp),
      AccountLabel("StaticText19", 255, 328, 100, 16, "Remote port:"),
      AccountLabel("StaticText20", 255, 352, 100, 17, "Proper names:"),
      {.kind = ControlKind::TextArea, .name = "AccountProperNamesEditField", .parent = kAccountsGroup,
       .panel = OnPage(kAccountsPage), .left = 363, .top = 352, .width = 260, .height = 50, .tabIndex = 18,
       .helpTag = kProperNamesHelp},
      AccountLabel("StaticText21", 239, 406, 116, 19, "Email designates:"),
      {.kind = ControlKind::TextArea, .name = "AccountEmailDesignatesEditField", .parent = kAccountsGroup,
       .panel = OnPage(kAccountsPage), .left = 363, .top = 406, .width = 259, .height = 50, .tabIndex = 20,
       .helpTag = kEmailDesignatesHelp},
      // Country filter (panel 6) and the friends list.
      {.kind = ControlKind::ListBox, .name = "CountriesListbox", .parent = kPanel, .panel = OnPage(kCountryPage),
       .left = 34, .top = 120, .width = 619, .height = 384, .tabIndex = 0, .helpTag = "Checked countries are excluded.",
       .locks = kAllLocks, .columnCount = 4, .headings = {"Block", "Code", "Country", "Region"},
       .columnWidths = "60,50,*,*"},
      KeyedList("FriendsListBox", kWhitelistPage, 34, 126, 310, 332, 0, "Friends",
                "Email from one of these addresses will be marked as HAM (cleared)."),
  };
  // The country list's columns match the rows that LoadCountries adds: an empty cell for the check
  // box, then code, name and region. The handler for the box reads the code from column 1, so the
  // columns cannot be swapped here alone.
  w.CreateControls(controls);
}

// Carries on with the whitelist page, whose friends list was already made at the end of
// CreateControls0 with tab index 0; the friends field therefore starts at 1.
void CreateControls1(ui::Window& w) {
  // The tab index, not the place in the table, gives a control's number: the blacklist field comes
  // first with 0 although its list, further down, has 4. The friends half of the whitelist page
  // spans 34 to 344 and the expressions half 350 to 663. Names such as GoodwordsAddButton are the
  // strings by which BindHandlers finds the controls, so a rename has to be made in both places.
  const ui::ControlDecl controls[] = {
      // Friends and whitelist.
      ListField("FriendsEditField", kWhitelistPage, 34, 466, 172, 1, "Friend content."),
      AddButton("FriendsAddButton", kWhitelistPage, 245, 466, 2),
      DeleteButton("FriendsDeleteButton", kWhitelistPage, 265, 466, 3),
      UpdateButton("FriendsEditButton", kWhitelistPage, 211, 466, 4),
      TextButton("FriendsImportButton", kWhitelistPage, 34, 498, 48, 5, "Import", "Import Friends"),
      KeyedList("WhitelistListBox", kWhitelistPage, 350, 126, 313, 332, 6, "Whitelist Expressions",
                "Email containing on of these expressions is marked as HAM (cleared)."),
      TextButton("WhitelistTestButton", kWhitelistPage, 611, 466, 52, 7, "Test", "Test regular expression."),
      ListField("WhitelistEditField", kWhitelistPage, 350, 466, 172, 8, "Whitelist content."),
      DeleteButton("WhitelistDeleteButton", kWhitelistPage, 581, 466, 9),
      AddButton("WhitelistAddButton", kWhitelistPage, 560, 466, 10),
      UpdateButton("WhitelistEditButton", kWhitelistPage, 529, 466, 11),
      // Blacklist.
      ListField("BlacklistEditField", kBlacklistPage, 37, 466, 172, 0, "Blacklist content."),
      AddButton("BlacklistAddButton", kBlacklistPage, 244, 466, 1),
      DeleteButton("BlacklistDeleteButton", kBlacklistPage, 265, 466, 2),
      UpdateButton("BlacklistEditButton", kBlacklistPage, 215, 466, 3),
      KeyedList("BlacklistListBox", kBlacklistPage, 34, 126, 310, 332, 4, "Blacklist Expressions",
                "Email containing one of these expressions is marked as SPAM."),
      TextButton("BlacklistTestButton", kBlacklistPage, 290, 466, 54, 5, "Test", "Test regular expression."),
      // Ignore list.
      KeyedList("IgnorelistListBox", kIgnorelistPage, 146, 126, 408, 334, 0, "Ignorelist Expressions",
                "Email containing one of these phrases will be ignored (marked as IGNORE)."),
      ListField("IgnorelistEditField", kIgnorelistPage, 146, 472, 265, 1, "Ignore content."),
      AddButton("IgnorelistAddButton", kIgnorelistPage, 449, 472, 2),
      DeleteButton("IgnorelistDeleteButton", kIgnorelistPage, 470, 472, 3),
      UpdateButton("IgnorelistEditButton", kIgnorelistPage, 415, 472, 4),
      TextButton("IgnorelistTestButton", kIgnorelistPage, 495, 472, 60, 5, "Test", "Test regular expression."),
      // Corvian word lists.
      WordList("GoodwordlistListBox", 34, 0, "Good Word",
               "The presence of this content will give your rating good weight."),
      WordField("GoodwordWordEditField", 35, 471, 172, 1, "Word."),
      AddButton("GoodwordsAddButton", kCorvianPage, 303, 471, 2),
      DeleteButton("GoodwordsDeleteButton", kCorvianPage, 323, 471, 3),
      UpdateButton("GoodwordsEditButton", kCorvianPage, 269, 471, 4),
      WordField("GoodwordWeightEditField", 213, 471, 44, 5, "Weight.", "###"),
      WordList("BadwordlistListBox", 350, 6, "Bad Word",
               "The presence of this content will give your rating bad weight."),
  };
  // The table ends with the bad-word list at tab index 6; its entry field and buttons open the
  // next builder with 7 to 10. A control inserted into this page shifts the numbers in both
  // functions.
  w.CreateControls(controls);
}

// Works in three tables because the splitter bars do not come from a control table but from
// CreateSmartSplitter. Each bar is made between the table that holds its list and preview and the
// table that follows, or right after both for the Report page.
void CreateControls2(ui::Window& w) {
  // The finish button starts hidden and has no tab index of its own in its row. Its place is the
  // gap in the totals line: the good total ends at 212 + 44 = 256 and the bad caption starts at
  // 398, so a button from 264 to 390 leaves eight on each side. A longer caption has no room to
  // grow there without moving the neighbours.
  const ui::ControlDecl corvian[] = {
      WordField("BadwordWordEditField", 350, 471, 172, 7, "Word."),
      AddButton("BadwordsAddButton", kCorvianPage, 618, 471, 8),
      DeleteButton("BadwordsDeleteButton", kCorvianPage, 638, 471, 9),
      UpdateButton("BadwordsEditButton", kCorvianPage, 584, 471, 10),
      WordField("BadwordWeightEditField", 527, 471, 44, 11, "Weight.", "###"),
      WordField("GoodwordsTotalEditField", 212, 498, 44, 12, "Total good words in your filter."),
      {.kind = ControlKind::StaticText, .name = "StaticText22", .parent = kPanel, .panel = OnPage(kCorvianPage),
       .left = 90, .top = 498, .width = 110, .height = 20, .tabIndex = 13, .text = "Total Good Words"},
      WordField("BadwordsTotalEditField", 527, 498, 44, 14, "Total bad words in your filter."),
      {.kind = ControlKind::StaticText, .name = "StaticText23", .parent = kPanel, .panel = OnPage(kCorvianPage),
       .left = 398, .top = 498, .width = 119, .height = 20, .tabIndex = 15, .text = "Total Bad Words"},
      // Shown while a training that ended early has messages left to train.
      {.kind = ControlKind::BevelButton, .name = "FinishTrainingBevelButton", .parent = kPanel,
       .panel = OnPage(kCorvianPage), .left = 264, .top = 497, .width = 126, .height = 22, .text = "Finish Training...",
       .helpTag = "Train the messages that a training which ended early left untrained, or let that training go.",
       .visible = false},
      {.kind = ControlKind::ListBox, .name = "TrainingListBox", .parent = kPanel, .panel = OnPage(kCorvianPage),
       .left = 34, .top = 103, .width = 625, .height = 104, .tabIndex = 16,
       .helpTag = "List of messages in your filter.", .columnCount = 4,
       .headings = {" # ", "Status", "Subject", "From"}, .columnWidths = "50,50,300,*", .multipleSelection = true,
       .rowHeight = 16},
      {.kind = ControlKind::TextArea, .name = "TrainingPreviewEditField", .parent = kPanel,
       .panel = OnPage(kCorvianPage), .left = 34, .top = 219, .width = 625, .height = 106, .tabIndex = 17,
       .helpTag = "Message content."},
  };
  // The training list and its preview exist from here on, which SmartSplitter1_Open relies on when
  // it attaches them to the bar.
  w.CreateControls(corvian);

  // Tab index 18 falls between the preview's 17 and the 19 of the Good button in the next table.
  CreateSmartSplitter(w, Bar("SmartSplitter1", kCorvianPage, 18), kBar);

  // The Good and Bad buttons close the Corvian part; the rest belongs to the Report page, where
  // tab indexes start again at 0. The reporting list's second column, "ex", has width 0, so it
  // carries a value per row that the user does not see. The preview here is read-only and ends at
  // 219 + 112 = 331, five above the row of buttons and the progress wheel at 336. The wheel starts
  // hidden.
  const ui::ControlDecl training[] = {
      {.kind = ControlKind::BevelButton, .name = "TrainGoodBevelButton", .parent = kPanel,
       .panel = OnPage(kCorvianPage), .left = 83, .top = 335, .width = 65, .height = 22, .tabIndex = 19,
       .text = "Good", .helpTag = "Train message as good.", .picture = kOn, .align = Align::Left, .locks = kLeftTop},
      {.kind = ControlKind::BevelButton, .name = "TrainBadBevelButton", .parent = kPanel,
       .panel = OnPage(kCorvianPage), .left = 149, .top = 335, .width = 65, .height = 22, .tabIndex = 20,
       .text = "Bad", .helpTag = "Train message as bad.", .picture = kOff, .align = Align::Left, .locks = kLeftTop},
      // Report abuse.
      {.kind = ControlKind::ListBox, .name = "ReportingListBox", .parent = kPanel, .panel = OnPage(kReportPage),
       .left = 34, .top = 103, .width = 625, .height = 104, .tabIndex = 0,
       .helpTag = "List of messages in your reporting bin.", .locks = kLeftTopRight, .columnCount = 5,
       .headings = {"#", "ex", "Status", "Subject", "From"}, .columnWidths = "50,0,50,300,*",
       .multipleSelection = true, .resizableColumns = true, .rowHeight = 16},
      {.kind = ControlKind::TextArea, .name = "ReportingPreviewEditField", .parent = kPanel,
       .panel = OnPage(kReportPage), .left = 34, .top = 219, .width = 625, .height = 112, .tabIndex = 1,
       .helpTag = "Message content.", .locks = kAllLocks, .readOnly = true},
      {.kind = ControlKind::ProgressWheel, .name = "pwSpam", .parent = kPanel, .panel = OnPage(kReportPage),
       .left = 316, .top = 336, .width = 16, .height = 16, .tabIndex = 2, .locks = kLeftBottom, .visible = false},
      {.kind = ControlKind::ListBox, .name = "AbuseListbox", .parent = kPanel, .panel = OnPage(kReportPage),
       .left = 420, .top = 360, .width = 239, .height = 53, .tabIndex = 3,
       .helpTag = "Abuse addresses used in abuse report", .locks = kLeftRightBottom, .columnCount = 1,
       .hasHeading = false},
      {.kind = ControlKind::StaticText, .name = "StaticText2", .parent = kPanel, .panel = OnPage(kReportPage),
       .left = 347, .top = 367, .width = 65, .height = 20, .tabIndex = 4, .text = "Abuse", .locks = kLeftBottom},
  };
  // The abuse list has no heading row, so the caption StaticText2 to its left names it. The list's
  // right edge, 420 + 239 = 659, lines up with that of the message list and preview, 34 + 625.
  w.CreateControls(training);

  // Takes tab index 5, between the caption's 4 and the first check box's 6.
  CreateSmartSplitter(w, Bar("SmartSplitter2", kReportPage, 5), kBar);

  // Two panes share this table: the three Switch rows belong to the General page and the others to
  // the Report page. The SMTP group box stands before the server field that names it as parent,
  // and tab indexes start again at 0 inside the group. As with the accounts, the field's position
  // is on the window's scale: 135 by 430 lies within the group, which covers 33 to 659 and 408 to
  // 526. Both check boxes start unchecked.
  const ui::ControlDecl report[] = {
      {.kind = ControlKind::CheckBox, .name = "ReportExcludedCheckBox", .parent = kPanel, .panel = OnPage(kReportPage),
       .left = 40, .top = 360, .width = 181, .height = 20, .tabIndex = 6, .text = "Report Excluded Countries",
       .helpTag = "Report spam from excluded countries.", .locks = kLeftBottom, .checked = false},
      {.kind = ControlKind::CheckBox, .name = "ReportSpamvertizedURLsCheckbox", .parent = kPanel,
       .panel = OnPage(kReportPage), .left = 40, .top = 382, .width = 182, .height = 20, .tabIndex = 7,
       .text = "Report Spamvertized URLs",
       .helpTag = "Report embedded phishing links to the domain owner's Internet Service Provider.",
       .locks = kLeftBottom, .checked = false},
      {.kind = ControlKind::BevelButton, .name = "DeleteMessageButton", .parent = kPanel, .panel = OnPage(kReportPage),
       .left = 34, .top = 336, .width = 75, .height = 20, .tabIndex = 8, .text = "Delete",
       .helpTag = "Mark selected message(s) as deleted.", .picture = "ballgray_nomask_graybkgnd.png",
       .align = Align::Left, .locks = kLeftBottom},
      {.kind = ControlKind::BevelButton, .name = "ReportAllButton", .parent = kPanel, .panel = OnPage(kReportPage),
       .left = 190, .top = 336, .width = 60, .height = 20, .tabIndex = 9, .text = "All", .helpTag = "Report all items.",
       .align = Align::Center, .locks = kLeftBottom},
      {.kind = ControlKind::EditField, .name = "StatusEditField", .parent = kPanel, .panel = OnPage(kReportPage),
       .left = 337, .top = 336, .width = 322, .height = 20, .tabIndex = 10, .locks = kLeftRightBottom},
      // The General pane's first switches.
      Switch("DebugBevelButton", kPanel, 413, 148, 240, 0),
      Switch("TrainingBevelButton", kPanel, 59, 126, 310, 1),
      Switch("CollectingSpamBevelButton", kPanel, 59, 313, 310, 2),
      // The SMTP server group of the Report pane.
      {.kind = ControlKind::GroupBox, .name = "SMTPServerGroupBox", .parent = kPanel, .panel = OnPage(kReportPage),
       .left = 33, .top = 408, .width = 626, .height = 118, .tabIndex = 11, .text = "SMTP Server",
       .helpTag = "Use this SMTP server to send your abuse complaints.  "},
      {.kind = ControlKind::EditField, .name = "SMTPServerEditField", .parent = "SMTPServerGroupBox",
       .panel = OnPage(kReportPage), .left = 135, .top = 430, .width = 200, .height = 20, .tabIndex = 0,
       .helpTag = "Your SMTP server name.  Example...\rsmtp.yourdomain.example"},
  };
  w.CreateControls(report);
}

}  // namespace prefs_layout
