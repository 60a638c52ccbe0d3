// The Qt form of Travane's boxes, file dialogs and wait cursor.
#include "ui_seam.h"

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QMessageBox>

namespace travane {
namespace {
// Runs the box modally from the stack, so the call returns only after an answer and the box is
// gone by then.
BoxAnswer qtMessageBox(QWidget* parent, const QString& caption, const QString& text, BoxIcon icon,
                       BoxButtons buttons) {
  QMessageBox::Icon qicon = QMessageBox::NoIcon;
  switch (icon) {
    case BoxIcon::None: break;
    case BoxIcon::Information: qicon = QMessageBox::Information; break;
    case BoxIcon::Warning: qicon = QMessageBox::Warning; break;
    case BoxIcon::Error: qicon = QMessageBox::Critical; break;
    case BoxIcon::Question: qicon = QMessageBox::Question; break;
  }
  QMessageBox::StandardButtons set = QMessageBox::Ok;
  switch (buttons) {
    case BoxButtons::Ok: break;
    case BoxButtons::OkCancel: set = QMessageBox::Ok | QMessageBox::Cancel; break;
    case BoxButtons::YesNo: set = QMessageBox::Yes | QMessageBox::No; break;
    case BoxButtons::YesNoCancel: set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel; break;
  }
  QMessageBox box(qicon, caption, text, set, parent);
  switch (box.exec()) {
    case QMessageBox::Ok: return BoxAnswer::Ok;
    case QMessageBox::Yes: return BoxAnswer::Yes;
    case QMessageBox::No: return BoxAnswer::No;
    // Whatever is not Ok, Yes or No counts as Cancel, so a caller need not handle a missing
    // answer.
    default: return BoxAnswer::Cancel;
  }
}

// A cancelled dialog yields a null QString, which compares equal to "".
QString qtOpenFileName(QWidget* parent, const QString& caption, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}
QString qtSaveFileName(QWidget* parent, const QString& caption, const QString& filter) {
  return QFileDialog::getSaveFileName(parent, caption, QString(), filter);
}
// Qt keeps override cursors on a stack, so nested waits work as long as each push gets its pop.
void qtPushWaitCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
void qtPopWaitCursor() { QApplication::restoreOverrideCursor(); }

const UiSeam kQtSeam = {qtMessageBox, qtOpenFileName, qtSaveFileName, qtPushWaitCursor, qtPopWaitCursor};
// Never null, as setUiSeam turns null into the Qt table; ui() relies on this.
const UiSeam* s_seam = &kQtSeam;
}  // namespace

const UiSeam& ui() { return *s_seam; }

// The table is not copied and must outlive its use. Swap it only while no WaitCursor lives,
// because the guard's destructor asks ui() again and would pop through the new table.
const UiSeam* setUiSeam(const UiSeam* seam) {
  const UiSeam* previous = s_seam;
  s_seam = seam ? seam : &kQtSeam;
  return previous;
}
}  // namespace travane
