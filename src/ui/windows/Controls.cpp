/*
 * Wraps Qt widgets so that each kind can be set up from a ControlDecl and report to optional
 * callbacks. Apply runs ApplyCommon first for font, colours, help tag and enabled state, then sets
 * what is particular to the kind. Qt signals and event overrides lead to the callbacks, which are
 * tested before each call, so an unbound one is skipped. Key and mouse-down callbacks also return
 * whether they took the event, which decides if Qt's own handling follows. Text crosses the
 * boundary as UTF-8 std::string and is held as QString inside.
 */
#include "ui/windows/Controls.h"

#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <algorithm>

#include "ui/windows/Runner.h"

namespace ui {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Align::Default yields the caller's fallback, which lets each kind have its own default: right
// for static text, left for edit fields, centre for bevel buttons.
Qt::Alignment ToQt(Align align, Qt::Alignment fallback) {
  switch (align) {
    case Align::Left: return Qt::AlignLeft | Qt::AlignVCenter;
    case Align::Center: return Qt::AlignHCenter | Qt::AlignVCenter;
    case Align::Right: return Qt::AlignRight | Qt::AlignVCenter;
    case Align::Default: break;
  }
  return fallback;
}

}  // namespace

// Gives callbacks one control character for keys that Qt reports mainly by code, such as "\x1c"
// for the left arrow. Return and keypad Enter both give "\r", and modifiers do not alter these
// cases. Other keys give their typed text, which is empty for a modifier pressed alone.
std::string KeyText(const QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return "\r";
    case Qt::Key_Backspace: return "\b";
    case Qt::Key_Tab: return "\t";
    case Qt::Key_Escape: return "\x1b";
    case Qt::Key_Left: return "\x1c";
    case Qt::Key_Right: return "\x1d";
    case Qt::Key_Up: return "\x1e";
    case Qt::Key_Down: return "\x1f";
    case Qt::Key_Delete: return "\x7f";
    default: break;
  }
  return event.text().toStdString();
}

namespace {
constexpr char kHelpTagProperty[] = "briskoHelpTag";

QString ToolTipText(const QString& tag) {
  QString tip = tag;
  // The pair has to go first: replacing '\r' alone beforehand would turn "a\r\nb" into "a\n\nb", a
  // blank line too many.
  tip.replace("\r\n", "\n");
  tip.replace('\r', '\n');
  return tip;
}
}  // namespace

void SetHelpTag(QWidget& widget, const std::string& text) {
  const QString tag = Q(text);
  // The tooltip has its line ends changed, so the original is kept as a property. A tag "a\rb"
  // shows as "a\nb" but HelpTagOf still returns "a\rb".
  widget.setProperty(kHelpTagProperty, tag);
  widget.setToolTip(ToolTipText(tag));
}

// The tag as given while the tooltip is still the one made from it; else the tooltip itself.
std::string HelpTagOf(const QWidget& widget) {
  const QVariant tag = widget.property(kHelpTagProperty);
  if (tag.isValid() && ToolTipText(tag.toString()) == widget.toolTip()) return tag.toString().toStdString();
  return widget.toolTip().toStdString();
}

// The small system font is the application's font two points smaller.
QFont DeclaredFont(const FontDecl& decl) {
  QFont font = QApplication::font();
  // Qt reports -1 for a font sized in pixels; 10 points then serve as the base.
  const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
  // A declared size wins over the small system font. Without one, a base of 9 gives 7 points, and
  // a base of 7 would give 5 but is held at 6.
  if (decl.size > 0) {
    font.setPointSize(decl.size);
  } else if (decl.name == FontName::SmallSystem) {
    font.setPointSizeF(std::max<qreal>(base - 2.0, 6.0));
  }
  font.setBold(decl.bold);
  font.setItalic(decl.italic);
  font.setUnderline(decl.underline);
  return font;
}

// Changes only what is declared: without colours the widget's palette is left alone, and an empty
// help tag leaves the tooltip as it is.
void ApplyCommon(QWidget& widget, const ControlDecl& decl) {
  widget.setFont(DeclaredFont(decl.font));
  if (decl.textColour != kNoColour || decl.background != kNoColour) {
    QPalette palette = widget.palette();
    if (decl.textColour != kNoColour) {
      // fromRgb ignores the alpha bits, so a plain 0x000000 is opaque black. Three roles are set
      // because labels, text fields and buttons each draw their text with a different one.
      const QColor c = QColor::fromRgb(static_cast<QRgb>(decl.textColour));
      palette.setColor(QPalette::WindowText, c);
      palette.setColor(QPalette::Text, c);
      palette.setColor(QPalette::ButtonText, c);
    }
    if (decl.background != kNoColour) {
      const QColor c = QColor::fromRgb(static_cast<QRgb>(decl.background));
      palette.setColor(QPalette::Window, c);
      palette.setColor(QPalette::Base, c);
      // A plain child widget does not paint its Window colour by itself; without this the declared
      // background would not show on it.
      widget.setAutoFillBackground(true);
    }
    widget.setPalette(palette);
  }
  if (!decl.helpTag.empty()) SetHelpTag(widget, decl.helpTag);
  widget.setEnabled(decl.enabled);
}

// --- StaticText ----------------------------------------------------------------------------

StaticText::StaticText(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void StaticText::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  setText(Q(decl.text));
  setWordWrap(decl.multiLine);
  setAlignment(ToQt(decl.align, Qt::AlignRight | Qt::AlignVCenter));
}

std::string StaticText::Text() const { return text().toStdString(); }
void StaticText::Text(const std::string& text) { setText(Q(text)); }

// --- Canvas --------------------------------------------------------------------------------

Canvas::Canvas(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::NoFocus);
  // Without tracking Qt sends moves only while a button is held, and MouseMove would not run for a
  // hovering pointer.
  setMouseTracking(true);
}

void Canvas::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  if (!decl.picture.empty()) Backdrop(LoadPicture(decl.picture));
}

void Canvas::Backdrop(Picture picture) {
  m_backdrop = std::move(picture);
  update();
}

void Canvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The backdrop is drawn first, at its own size from the top-left corner, so Paint draws over it.
  // The painter ends with this function, so a handler must finish drawing before it returns.
  if (m_backdrop) painter.drawPixmap(0, 0, *m_backdrop);
  if (Paint) {
    Graphics g{painter, width(), height()};
    Paint(g);
  }
}

void Canvas::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // The handler's answer decides the whole gesture: true starts tracking, which MouseDrag and
  // MouseUp depend on; false, or no handler, hands the press to QWidget, which lets it go on to
  // the parent.
  m_bTracking = MouseDown && MouseDown(p.x(), p.y());
  if (!m_bTracking) QWidget::mousePressEvent(event);
}

void Canvas::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // A move goes to one callback only. While a taken press is held with the left button it is a
  // drag, even if MouseDrag is unbound; otherwise it counts as a plain move.
  if (m_bTracking && (event->buttons() & Qt::LeftButton)) {
    if (MouseDrag) MouseDrag(p.x(), p.y());
  } else if (MouseMove) {
    MouseMove(p.x(), p.y());
  }
  QWidget::mouseMoveEvent(event);
}

void Canvas::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // MouseUp follows only a press that MouseDown took. Tracking is cleared after the call, so later
  // moves are plain ones again.
  if (m_bTracking && MouseUp) MouseUp(p.x(), p.y());
  m_bTracking = false;
  QWidget::mouseReleaseEvent(event);
}

void Canvas::enterEvent(QEnterEvent* event) {
  if (MouseEnter) MouseEnter();
  QWidget::enterEvent(event);
}

void Canvas::leaveEvent(QEvent* event) {
  if (MouseExit) MouseExit();
  QWidget::leaveEvent(event);
}

// --- EditField -----------------------------------------------------------------------------

EditField::EditField(QWidget* parent) : QLineEdit(parent) {
  // textChanged is emitted for text set by code as well as for typing, so a TextChange handler
  // that sets the text can cause itself to be called again.
  connect(this, &QLineEdit::textChanged, this, [this] {
    if (TextChange) TextChange();
  });
  // Qt emits this when the validator or the length limit turns input down; it leads to the same
  // beep and note as a key the mask refuses.
  connect(this, &QLineEdit::inputRejected, this, [this] { Refused(); });
}

void EditField::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  setFrame(decl.border);
  setReadOnly(decl.readOnly);
  if (decl.password) setEchoMode(QLineEdit::Password);
  // Set before the text, so a declared text longer than the limit is cut to it. Zero leaves Qt's
  // own limit in place.
  if (decl.maxLength > 0) setMaxLength(decl.maxLength);
  setAlignment(ToQt(decl.align, Qt::AlignLeft | Qt::AlignVCenter));
  m_strMask = decl.mask;
  setText(Q(decl.text));
}

std::string EditField::Text() const { return text().toStdString(); }
void EditField::Text(const std::string& text) { setText(Q(text)); }

// '#' stands for one digit; the field takes at most as many characters as the mask has.
bool EditField::MaskAllows(const QString& typed) const {
  if (m_strMask.empty()) return true;
  // Selected characters count as free, since typing replaces them. With mask "###" and text "12"
  // there is room for 3 - 2 = 1 more; with "123" and one character selected, 3 - 3 + 1 = 1 as
  // well.
  const int room = static_cast<int>(m_strMask.size()) - static_cast<int>(text().size()) +
                   static_cast<int>(selectedText().size());
  if (typed.size() > room) return false;
  // The new text lands at the start of the selection if there is one, so it is compared with the
  // mask from there. Only '#' positions are checked; at another mask character any input passes.
  const int start = hasSelectedText() ? selectionStart() : cursorPosition();
  for (int i = 0; i < typed.size(); ++i) {
    const size_t at = static_cast<size_t>(start + i);
    const char m = at < m_strMask.size() ? m_strMask[at] : '#';
    if (m == '#' && !typed[i].isDigit()) return false;
  }
  return true;
}

// The order matters: the note of an earlier refusal goes first, then KeyDown may take the key, and
// only then is the mask consulted. Keys with Ctrl, Alt or Meta and keys without printable text,
// such as Backspace, skip the mask so that shortcuts and editing still work.
void EditField::keyPressEvent(QKeyEvent* event) {
  HideNote();
  if (KeyDown && KeyDown(KeyText(*event))) return;
  const QString typed = event->text();
  const bool printable = !typed.isEmpty() && typed[0].isPrint() &&
                         !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
  if (printable && !MaskAllows(typed)) {
    Refused();
    // The key does not reach QLineEdit, so it cannot be refused a second time through
    // inputRejected.
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void EditField::Refused() {
  // A field without a refusal text turns input down silently, with neither beep nor note.
  if (m_strRefusal.empty()) return;
  Beep();
  ShowNote();
}

// A note on the window rather than a tooltip: a tooltip goes as soon as the pointer moves.
void EditField::ShowNote() {
  if (m_strRefusal.empty()) return;
  // The note is a child of the top-level window, so the field's own container cannot clip it. It
  // is created on first use and then reused with fresh text.
  QWidget* host = window();
  if (!m_refusalNote) {
    m_refusalNote = new QLabel(host);
    m_refusalNote->setObjectName(objectName() + "Refusal");
    m_refusalNote->setForegroundRole(QPalette::ToolTipText);
    m_refusalNote->setBackgroundRole(QPalette::ToolTipBase);
    m_refusalNote->setAutoFillBackground(true);
    m_refusalNote->setFrameShape(QFrame::Box);
    m_refusalNote->setMargin(2);
  }
  m_refusalNote->setText(Q(m_strRefusal));
  // The size must be settled before the move below, which needs the note's width.
  m_refusalNote->adjustSize();
  // Under the field, kept inside the window.
  const QPoint below = mapTo(host, QPoint(0, height() + 2));
  // In a window 300 wide, a note 120 wide under a field at 250 moves left to 300 - 120 = 180. A
  // note wider than the window starts at 0, so its beginning stays readable.
  m_refusalNote->move(std::max(0, std::min(below.x(), host->width() - m_refusalNote->width())), below.y());
  m_refusalNote->raise();
  m_refusalNote->show();
  // A click elsewhere (a switch, which takes no focus) moves on as well.
  qApp->installEventFilter(this);
}

// Undoes both the label and the application-wide filter set by ShowNote. It may be called at any
// time: Qt ignores the removal of a filter that is not installed.
void EditField::HideNote() {
  if (m_refusalNote) m_refusalNote->hide();
  qApp->removeEventFilter(this);
}

bool EditField::eventFilter(QObject* watched, QEvent* event) {
  // The filter sees events for the whole application, including the native window objects that get
  // a click before the widget does; isWidgetType leaves those out. A click in the field itself
  // keeps the note, and the event is passed on in each case.
  if (event->type() == QEvent::MouseButtonPress && watched != this && watched->isWidgetType()) HideNote();
  return QLineEdit::eventFilter(watched, event);
}

// Left by the user (not by the window losing the focus) with a value the field does not take:
// the note says so, since saving keeps the stored value instead. A field that another pane
// hid keeps the focus until the user clicks on that pane: nothing is said of it there.
void EditField::focusOutEvent(QFocusEvent* event) {
  HideNote();
  const Qt::FocusReason reason = event->reason();
  // Needs a validator, so a field that has only a mask shows no note on leaving. Opening a popup,
  // such as the context menu, is not counted as leaving. ShowNote is called directly, so there is
  // no beep here.
  if (validator() != nullptr && !hasAcceptableInput() && isVisible() && reason != Qt::ActiveWindowFocusReason &&
      reason != Qt::PopupFocusReason)
    ShowNote();
  QLineEdit::focusOutEvent(event);
}

// The note belongs to the window, so it would stay over the next pane.
void EditField::hideEvent(QHideEvent* event) {
  HideNote();
  QLineEdit::hideEvent(event);
}

// --- TextArea ------------------------------------------------------------------------------

TextArea::TextArea(QWidget* parent) : QPlainTextEdit(parent) {
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (TextChange) TextChange();
  });
}

void TextArea::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  if (!decl.border) setFrameShape(QFrame::NoFrame);
  setReadOnly(decl.readOnly);
  setVerticalScrollBarPolicy(decl.scrollBarVertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(decl.scrollBarHorizontal ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // Wrapping goes with the scroll bar: with a horizontal bar lines keep their full length, without
  // one they wrap at the widget's width so that no text is out of reach.
  setLineWrapMode(decl.scrollBarHorizontal ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
  setPlainText(Q(decl.text));
}

std::string TextArea::Text() const { return toPlainText().toStdString(); }

// Line ends of any kind (CR LF, CR, LF) each start a new line.
void TextArea::Text(const std::string& text) {
  QString t = Q(text);
  // The pair is replaced before the single '\r', so that it counts as one line end. "a\r\nb\rc"
  // becomes three lines and reads back as "a\nb\nc".
  t.replace("\r\n", "\n");
  t.replace('\r', '\n');
  setPlainText(t);
}

void TextArea::keyPressEvent(QKeyEvent* event) {
  // The handler sees the key before the text changes; returning true keeps it out of the text.
  if (KeyDown && KeyDown(KeyText(*event))) return;
  QPlainTextEdit::keyPressEvent(event);
}

// --- BevelButton ---------------------------------------------------------------------------

BevelButton::BevelButton(QWidget* parent) : QToolButton(parent) {
  // A click then leaves the focus in the field being edited. Apply turns focus on for buttons
  // declared focusable.
  setFocusPolicy(Qt::NoFocus);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  connect(this, &QToolButton::clicked, this, [this] {
    if (Action) Action();
  });
}

void BevelButton::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  if (decl.focusable) setFocusPolicy(Qt::StrongFocus);
  setText(Q(decl.text));
  if (!decl.picture.empty()) Icon(LoadPicture(decl.picture));
  setToolButtonStyle(decl.iconOnly || decl.text.empty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
  m_captionAlign = ToQt(decl.align, Qt::AlignCenter);
  update();
}

// The tool button style always centres a caption; a caption without an icon that is declared
// flush left or right is drawn here, over the button's face drawn without it.
void BevelButton::paintEvent(QPaintEvent* event) {
  // Qt's own drawing is right for a button with an icon, without text or with a centred caption;
  // only the remaining flush captions go on to the code below.
  if (m_icon || text().isEmpty() || (m_captionAlign & Qt::AlignHCenter)) {
    QToolButton::paintEvent(event);
    return;
  }
  QStylePainter painter(this);
  QStyleOptionToolButton option;
  initStyleOption(&option);
  const QString caption = option.text;
  // Taken out of the option so that the style draws only the face; otherwise the caption would
  // appear twice, once centred and once flush.
  option.text.clear();
  painter.drawComplexControl(QStyle::CC_ToolButton, option);
  const int margin = style()->pixelMetric(QStyle::PM_ButtonMargin, &option, this);
  // The style's margin plus one pixel is kept free on each side: with a margin of 3, a button 80
  // wide leaves 80 - 8 = 72 for the caption, and a longer one ends in an ellipsis.
  const QRect room = rect().adjusted(margin + 1, 0, -(margin + 1), 0);
  style()->drawItemText(&painter, room, static_cast<int>(m_captionAlign | Qt::TextSingleLine), option.palette,
                        isEnabled(), painter.fontMetrics().elidedText(caption, Qt::ElideRight, room.width()),
                        QPalette::ButtonText);
}

std::string BevelButton::Caption() const { return text().toStdString(); }
void BevelButton::Caption(const std::string& text) { setText(Q(text)); }

void BevelButton::Icon(Picture picture) {
  // Kept beside Qt's icon because paintEvent uses it to choose how to draw.
  m_icon = std::move(picture);
  if (m_icon) {
    setIcon(QIcon(*m_icon));
    // Without this Qt would fit the picture to the style's default icon size; its own size is used
    // instead.
    setIconSize(m_icon->size());
  } else {
    setIcon(QIcon());
  }
}

// --- PushButton ----------------------------------------------------------------------------

PushButton::PushButton(QWidget* parent) : QPushButton(parent) {
  connect(this, &QPushButton::clicked, this, [this] {
    if (Action) Action();
  });
}

void PushButton::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  setText(Q(decl.text));
}

std::string PushButton::Caption() const { return text().toStdString(); }
void PushButton::Caption(const std::string& text) { setText(Q(text)); }

// --- CheckBox ------------------------------------------------------------------------------

CheckBox::CheckBox(QWidget* parent) : QCheckBox(parent) {
  // toggled, unlike clicked, is emitted for changes made by code too, so setChecked runs Action
  // whenever the state really changes.
  connect(this, &QCheckBox::toggled, this, [this] {
    if (Action) Action();
  });
}

void CheckBox::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  setText(Q(decl.text));
  setChecked(decl.checked);
}

// --- PopupMenu -----------------------------------------------------------------------------

PopupMenu::PopupMenu(QWidget* parent) : QComboBox(parent) {
  // Runs for selections made by code as well as by the user. Adding the first row to an empty menu
  // also selects it, which counts as a change.
  connect(this, &QComboBox::currentIndexChanged, this, [this] {
    if (Change) Change();
  });
}

void PopupMenu::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  for (const auto& item : decl.items) AddRow(item);
  // A declared value outside the rows is brought to the nearest one: with three items, 7 selects
  // row 2 and -1 selects row 0. An empty list is handled apart, because clamp must not be given an
  // upper bound below its lower one.
  ListIndex(decl.items.empty() ? -1 : std::clamp(decl.value, 0, static_cast<int>(decl.items.size()) - 1));
}

void PopupMenu::AddRow(const std::string& text) { addItem(Q(text)); }
void PopupMenu::RemoveRow(int row) {
  if (row >= 0 && row < count()) removeItem(row);
}
void PopupMenu::DeleteAllRows() { clear(); }
// An index outside the rows clears the selection, after which Text() is empty.
void PopupMenu::ListIndex(int index) { setCurrentIndex(index >= 0 && index < count() ? index : -1); }
std::string PopupMenu::Text() const { return currentText().toStdString(); }
std::string PopupMenu::List(int row) const { return itemText(row).toStdString(); }

// --- GroupBox ------------------------------------------------------------------------------

GroupBox::GroupBox(QWidget* parent) : QGroupBox(parent) {}

void GroupBox::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  setTitle(Q(decl.text));
}

std::string GroupBox::Caption() const { return title().toStdString(); }
void GroupBox::Caption(const std::string& text) { setTitle(Q(text)); }

// --- PagePanel -----------------------------------------------------------------------------

PagePanel::PagePanel(QWidget* parent) : QWidget(parent) {}

void PagePanel::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  PanelCount(decl.panelCount);
  Value(decl.value);
}

// Shrinks from the end, so the remaining pages keep their numbers. Deleting a page deletes the
// widgets on it too, and a Control that points to one of them then sees a null widget. A negative
// count is taken as 0.
void PagePanel::PanelCount(int count) {
  count = std::max(count, 0);
  while (static_cast<int>(m_pages.size()) > count) {
    delete m_pages.back();
    m_pages.pop_back();
  }
  while (static_cast<int>(m_pages.size()) < count) {
    auto* page = new QWidget(this);
    page->setGeometry(0, 0, width(), height());
    // The size before push_back is the index of the new page, so the page matching the current
    // value is shown as soon as it exists.
    page->setVisible(static_cast<int>(m_pages.size()) == m_nValue);
    m_pages.push_back(page);
  }
}

void PagePanel::Value(int value) {
  const bool changed = value != m_nValue;
  // The value is stored and the pages are switched before Change runs, so a handler finds the
  // panel in its new state. Setting the same value again refreshes the pages without calling
  // Change; a value that matches no page, such as -1, hides them all.
  m_nValue = value;
  for (size_t i = 0; i < m_pages.size(); ++i) m_pages[i]->setVisible(static_cast<int>(i) == value);
  if (changed && Change) Change();
}

// Counts from 0, while layouts number pages from 1; Control::TabPanelIndex gives the number in
// this form.
QWidget* PagePanel::Page(int index) const {
  if (index < 0 || index >= static_cast<int>(m_pages.size())) return nullptr;
  return m_pages[static_cast<size_t>(index)];
}

void PagePanel::resizeEvent(QResizeEvent* event) {
  // No Qt layout manages the pages, so they must be resized here, hidden ones included, to be
  // right when shown.
  for (QWidget* page : m_pages) page->setGeometry(0, 0, event->size().width(), event->size().height());
  QWidget::resizeEvent(event);
}

// --- Progress ------------------------------------------------------------------------------

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) { setTextVisible(false); }

void ProgressBar::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  // The range comes first because QProgressBar drops a value outside its range: with a maximum of
  // 200, a value of 150 would be lost against the default limit of 100.
  setRange(0, decl.maximum);
  setValue(decl.value);
}

ProgressWheel::ProgressWheel(QWidget* parent) : QProgressBar(parent) {
  setTextVisible(false);
  // An empty range makes Qt show a busy indicator instead of a share of work done.
  setRange(0, 0);
}

void ProgressWheel::Apply(const ControlDecl& decl) { ApplyCommon(*this, decl); }

// --- UpDownArrows --------------------------------------------------------------------------

UpDownArrows::UpDownArrows(QWidget* parent)
    : QWidget(parent), m_up(new QToolButton(this)), m_down(new QToolButton(this)) {
  m_up->setObjectName("Up");
  m_down->setObjectName("Down");
  m_up->setArrowType(Qt::UpArrow);
  m_down->setArrowType(Qt::DownArrow);
  // With auto-repeat, holding an arrow emits clicked again and again, so Up and Down must cope
  // with repeated calls.
  m_up->setAutoRepeat(true);
  m_down->setAutoRepeat(true);
  m_up->setFocusPolicy(Qt::NoFocus);
  m_down->setFocusPolicy(Qt::NoFocus);
  connect(m_up, &QToolButton::clicked, this, [this] {
    if (Up) Up();
  });
  connect(m_down, &QToolButton::clicked, this, [this] {
    if (Down) Down();
  });
}

void UpDownArrows::Apply(const ControlDecl& decl) { ApplyCommon(*this, decl); }

void UpDownArrows::resizeEvent(QResizeEvent* event) {
  const int w = event->size().width();
  const int h = event->size().height();
  // The lower arrow takes the odd pixel: a height of 25 gives 12 to the upper and 13 to the lower,
  // with no gap between them.
  m_up->setGeometry(0, 0, w, h / 2);
  m_down->setGeometry(0, h / 2, w, h - h / 2);
  QWidget::resizeEvent(event);
}

// --- Shape ---------------------------------------------------------------------------------

Shape::Shape(ControlKind kind, QWidget* parent) : QFrame(parent), m_kind(kind) {
  switch (kind) {
    case ControlKind::Line:
    // These two get no frame because paintEvent draws the rule itself and returns before QFrame
    // can paint.
    case ControlKind::Separator: setFrameShape(QFrame::NoFrame); break;
    case ControlKind::Placard: setFrameStyle(QFrame::Panel | QFrame::Raised); break;
    case ControlKind::ImageWell: setFrameStyle(QFrame::StyledPanel | QFrame::Sunken); break;
    default: setFrameStyle(QFrame::Box | QFrame::Plain); break;
  }
}

void Shape::Apply(const ControlDecl& decl) {
  ApplyCommon(*this, decl);
  if (!decl.picture.empty()) Image(LoadPicture(decl.picture));
}

void Shape::Image(Picture picture) {
  m_image = std::move(picture);
  update();
}

// Lines and separators are drawn from corner to corner (a horizontal or vertical rule).
void Shape::paintEvent(QPaintEvent* event) {
  if (m_kind == ControlKind::Line || m_kind == ControlKind::Separator) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    if (width() >= height()) {
      painter.drawLine(0, height() / 2, width() - 1, height() / 2);
    } else {
      painter.drawLine(width() / 2, 0, width() / 2, height() - 1);
    }
    return;
  }
  QFrame::paintEvent(event);
  if (m_image) {
    QPainter painter(this);
    // Centred at its own size, over the frame. An image larger than the shape gets a negative
    // offset and is cropped on both sides: 140 in 100 starts at -20.
    painter.drawPixmap((width() - m_image->width()) / 2, (height() - m_image->height()) / 2, *m_image);
  }
}

}  // namespace ui
