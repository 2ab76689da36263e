#pragma once
// A plain window for splitter tests: a registry of controls in creation order with their
// logical bounds (window coordinates), hidden flags, containers and pages. Every control is a
// direct Qt child of the window; message boxes are recorded instead of shown.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <vector>

#include "ui/splitter/SplitterWindow.h"

class TestWindow : public QWidget, public splitter::SplitterWindow {
 public:
  explicit TestWindow(int width = 700, int height = 554);

  // Registers `control` (already a child of this window or not) under `name`.
  template <class W>
  W* Add(W* control, const QString& name, splitter::Rect bounds, splitter::ControlTraits traits = {},
         QWidget* enclosing = nullptr, int page = 0) {
    Register(control, name, bounds, traits, enclosing, page);
    return control;
  }
  QWidget* Find(const QString& name) const;
  void Resize(int width, int height);

  QStringList messages;  // texts of the message boxes, in order

  int ControlCount() const override { return static_cast<int>(m_entries.size()); }
  QWidget* Control(int index) const override;
  splitter::Rect Bounds(const QWidget* control) const override;
  void SetBounds(QWidget* control, const splitter::Rect& bounds) override;
  bool Visible(const QWidget* control) const override;
  void SetVisible(QWidget* control, bool visible) override;
  QWidget* EnclosingControl(const QWidget* control) const override;
  int PageIndex(const QWidget* control) const override;
  splitter::ControlTraits Traits(const QWidget* control) const override;
  QSize Extent() const override { return size(); }
  bool TexturedFrame() const override { return textured; }
  void ShowMessage(const QString& text) override { messages << text; }
  void RefreshWindow() override { update(); }

  bool textured = false;

 private:
  struct Entry {
    QWidget* widget = nullptr;
    splitter::Rect bounds;
    bool visible = true;
    QWidget* enclosing = nullptr;
    int page = 0;
    splitter::ControlTraits traits;
  };
  void Register(QWidget* control, const QString& name, splitter::Rect bounds, splitter::ControlTraits traits,
                QWidget* enclosing, int page);
  Entry* Lookup(const QWidget* control);
  const Entry* Lookup(const QWidget* control) const;
  void Apply(const Entry& entry);

  std::vector<Entry> m_entries;
};

class SmartSplitter;

// The Corvian pane's training controls as the settings window lays them out, with its bar.
struct CorvianPane {
  explicit CorvianPane(TestWindow& window);
  TestWindow& window;
  QWidget* ppPreference = nullptr;
  QWidget* TrainingListBox = nullptr;
  QWidget* TrainingPreviewEditField = nullptr;
  SmartSplitter* SmartSplitter1 = nullptr;
};

// The report pane's message list and preview with its bar (the preview is 112 high and
// locked to all four sides).
struct ReportPane {
  explicit ReportPane(TestWindow& window);
  QWidget* ppPreference = nullptr;
  QWidget* ReportingListBox = nullptr;
  QWidget* ReportingPreviewEditField = nullptr;
  SmartSplitter* SmartSplitter2 = nullptr;
};
