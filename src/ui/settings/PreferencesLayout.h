#pragma once
// The settings window's look: its own properties and every control of every pane, made from
// the layout tables in the order the window has always made them. Nothing is bound: the panes
// bind their controls' handlers, and the window its selectors.
#include <span>
#include <string>
#include <string_view>

#include "core/modGeneralSettings.h"

namespace ui {
class Window;
}

namespace prefs_layout {
void Build(ui::Window& window);

// The pages of the window, one line each in the order of the selector strip: its name; its
// selector, a canvas at a place of the strip showing a picture with its mask, with its help tag;
// its caption, a label under the selector, at its place and with its text; and the window's
// title while it shows. A page's number (kGeneralPage ...) and their count come from this table:
// a new page is one line here, and its controls name it (OnPage).
#define BRISKO_PREFERENCES_PAGES(X)                                                                          \
  X(General, "CanvasControlPanel", 20, 6, "controlpanel.png", "controlpanelmask.png", "General settings.",  \
    "StaticTextGeneral", 15, 59, "General", "General Preferences")                                           \
  X(Accounts, "CanvasAccounts", 93, 6, "accounts.png", "accountsmask.png", "Accounts definition.",          \
    "StaticTextAccounts", 86, 62, "Accounts", "Accounts Setup")                                              \
  X(Whitelist, "CanvasWhitelist", 166, 6, "whitelist.png", "whitelistmask.png",                             \
    "Whitelist conditions.  Email containing Items in this list will be rated as HAM.", "StaticTextWhitelist", \
    160, 62, "Whitelist", "Whitelist Expressions")                                                           \
  X(Blacklist, "CanvasBlacklist", 239, 6, "blacklist.png", "blacklistmask.png",                             \
    "Blacklist conditions.  Email containing Items in this list will be rated as SPAM.", "StaticTextBlacklist", \
    233, 62, "Blacklist", "Blacklist Expressions")                                                           \
  X(Ignorelist, "CanvasIgnore", 312, 6, "ignorelist.png", "ignorelistmask.png",                             \
    "Ignore conditions.  Email containing Items in this list will be rated as IGNORE.", "StaticTextIgnore",  \
    307, 62, "Ignorelist", "Ignorelist Expressions")                                                         \
  X(Country, "CanvasCountryFilter", 385, 7, "countryfilter.png", "countryfiltermask.png",                   \
    "Country filter.  Block email that originates from these countries, and email that contains embedded "   \
    "links to web sites from these countries.",                                                              \
    "StaticTextCountry", 381, 62, "Country", "Country Filter")                                               \
  X(Corvian, "CanvasCorvian", 458, 7, "corvian.png", "corvianmask.png",                                     \
    "Corvian filter.  This is a \"Bayesian type\" filter, that will rate email based on training that you "  \
    "provide.",                                                                                              \
    "StaticTextCorvian", 455, 62, "Corvian", "Corvian Filter")                                               \
  X(Report, "CanvasReportAbuse", 531, 7, "reportabuse.png", "reportabusemask.png",                          \
    "Report abuse.  Report spammers to their Internet Service Providers.  This can help reduce the level "   \
    "of spam email that you receive.",                                                                       \
    "StaticTextReport", 527, 62, "Report", "Report Email Abuse")

// The pages by number, from 0 in the order of the table; kPageCount of them.
#define BRISKO_PREFERENCES_PAGE_NUMBER(Name, ...) k##Name##Page,
enum PageNumber : int { BRISKO_PREFERENCES_PAGES(BRISKO_PREFERENCES_PAGE_NUMBER) kPageCount };
#undef BRISKO_PREFERENCES_PAGE_NUMBER

// What a control of a page gives as its panel: the window layer counts a page panel's pages
// from 1 (0 stands on no page). PageOfPanel reads it back: -1 for no page.
constexpr int OnPage(PageNumber page) { return page + 1; }
constexpr int PageOfPanel(int panel) { return panel > 0 ? panel - 1 : -1; }

struct Page {
  const char* selector;
  int left;
  int top;
  const char* picture;
  const char* mask;
  const char* help;
  const char* caption;
  int captionLeft;
  int captionWidth;
  const char* text;
  const char* title;
};
// The pages, in the order of the page panel.
std::span<const Page> Pages();

// A switch of the General pane: its control; its caption, which the switch shows with " On" or
// " Off" after it (the layout makes it off); the setting it shows; and its help tag, on and off.
struct GeneralSwitch {
  const char* control;
  const char* caption;
  modGeneralSettings::SwitchKey setting;
  const char* onTag;
  const char* offTag;
};
// The switches, one row each, in the order the pane loads them; each switch setting has one.
std::span<const GeneralSwitch> GeneralSwitches();
// The row of the switch of that control.
const GeneralSwitch& GeneralSwitchOf(std::string_view control);
// What a switch shows, on or off.
std::string SwitchCaption(const GeneralSwitch& row, bool on);
}  // namespace prefs_layout
