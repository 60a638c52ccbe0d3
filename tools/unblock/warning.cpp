// Replaceable warning box of Quillet.
#include "warning.h"

#include <QMessageBox>

namespace quillet {
namespace {
void messageBox(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

WarningBox s_box = messageBox;
}  // namespace

void showWarning(QWidget* parent, const QString& text, const QString& caption) { s_box(parent, text, caption); }

WarningBox setWarningBox(WarningBox box) {
  WarningBox previous = s_box;
  s_box = box ? box : messageBox;
  return previous;
}
}  // namespace quillet
