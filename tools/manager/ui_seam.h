// Travane's modal boxes, file dialogs and the wait cursor go through one replaceable table, so
// that tests can script answers and record calls instead of blocking.
#pragma once

#include <QString>

class QWidget;

namespace travane {
enum class BoxIcon { None, Information, Warning, Error, Question };
enum class BoxButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class BoxAnswer { Ok, Cancel, Yes, No };

struct UiSeam {
  // A message box: returns the button pressed.
  BoxAnswer (*messageBox)(QWidget* parent, const QString& caption, const QString& text, BoxIcon icon,
                          BoxButtons buttons);
  // A file to open or to save ("" when cancelled).
  QString (*openFileName)(QWidget* parent, const QString& caption, const QString& filter);
  QString (*saveFileName)(QWidget* parent, const QString& caption, const QString& filter);
  // The wait cursor: pushed and popped in pairs.
  void (*pushWaitCursor)();
  void (*popWaitCursor)();
};

// The current table (the Qt one unless a test replaced it).
const UiSeam& ui();
// Replaces the table (null restores Qt's) and returns the previous one.
const UiSeam* setUiSeam(const UiSeam* seam);

// Shows the wait cursor for the guard's life, on every path out.
class WaitCursor {
 public:
  WaitCursor() { ui().pushWaitCursor(); }
  ~WaitCursor() { ui().popWaitCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};
}  // namespace travane
