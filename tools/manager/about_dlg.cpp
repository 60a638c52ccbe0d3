// The About box.
#include "about_dlg.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "resource.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("IDD_ABOUTBOX");
  setWindowTitle("About Travane");
  // CustomizeWindowHint switches off the default title bar buttons, so the window shows just those
  // named here.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setModal(true);

  auto* icon = new QLabel(this);
  icon->setObjectName("IDR_MAINFRAME");
  icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(48, 48));
  icon->setAlignment(Qt::AlignTop);

  auto* name = new QLabel(kAboutVersionText, this);
  name->setObjectName("IDC_STATIC_VERSION");
  auto* copyright = new QLabel("Copyright (C) 2026 Veltrane", this);
  copyright->setObjectName("IDC_STATIC_COPYRIGHT");

  // The picture: a smart card with its contact plate.
  QPixmap card(120, 76);
  // A new pixmap has undefined content. Clearing it keeps the area outside the rounded corners
  // transparent.
  card.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is handed to the label below.
    QPainter painter(&card);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 70, 120), 2));
    painter.setBrush(QColor(210, 225, 245));
    // The outline is 2 wide and reaches 1 pixel outside the rectangle, so the margin of 2 keeps it
    // from being cut off.
    painter.drawRoundedRect(QRectF(2, 2, 116, 72), 8, 8);
    painter.setBrush(QColor(220, 180, 70));
    painter.setPen(QPen(QColor(140, 110, 30), 1));
    painter.drawRoundedRect(QRectF(16, 24, 26, 20), 3, 3);
  }
  auto* picture = new QLabel(this);
  picture->setObjectName("IDC_PICTURE");
  picture->setPixmap(card);

  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("IDOK");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* texts = new QVBoxLayout;
  texts->addWidget(name);
  texts->addWidget(copyright);
  texts->addWidget(picture);
  texts->addStretch();
  auto* right = new QVBoxLayout;
  right->addWidget(ok);
  right->addStretch();
  // Created on the dialog, this layout becomes its main one. The two columns start without a
  // parent and are owned through addLayout.
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(16);
  row->addWidget(icon);
  row->addLayout(texts, 1);
  row->addLayout(right);
  // Ties the dialog to the size its content asks for, so the user cannot resize it.
  row->setSizeConstraint(QLayout::SetFixedSize);
}
