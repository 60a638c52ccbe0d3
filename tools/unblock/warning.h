// Warning boxes of Quillet go through one replaceable function, so that tests can record them
// instead of blocking on a modal box.
#pragma once

#include <QString>

class QWidget;

namespace quillet {
// Shows a warning with an "OK" button; the default opens a modal QMessageBox with the warning icon.
using WarningBox = void (*)(QWidget* parent, const QString& text, const QString& caption);

// Shows a warning through the current function.
void showWarning(QWidget* parent, const QString& text, const QString& caption);

// Replaces the function (null restores the message box) and returns the previous one.
WarningBox setWarningBox(WarningBox box);
}  // namespace quillet
