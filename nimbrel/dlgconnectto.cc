/*
 * Lays out a small fixed-size form in dialog units and hands the typed text to its caller through
 * m_strAddress. The constructor makes the controls first and calls LayoutControls afterwards,
 * because layout uses all four control pointers; a font change runs the same layout again. On OK,
 * accept measures the text, stores it and only then closes the dialog, so a caller that sees
 * Accepted reads a text within the limit.
 */
#include "dlgconnectto.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "DialogUnits.h"
#include "nimbreldoc.h"
#include "zeph/port/msgbox.h"

namespace {

// Each entry is x, y, width, height: OK spans x 25 to 75 and Cancel 95 to 145 of the 173 units.
constexpr DialogItem kDialogSize = {0, 0, 173, 58};
constexpr DialogItem kOk = {25, 37, 50, 14};
constexpr DialogItem kCancel = {95, 37, 50, 14};
constexpr DialogItem kConnectLabel = {16, 17, 42, 9};
constexpr DialogItem kAddress = {62, 16, 89, 12};

}  // namespace

CDlgConnectTo::CDlgConnectTo(QWidget* pParent) : QDialog(pParent) {
  setWindowTitle(tr("Input Remote IP Address"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setObjectName(QStringLiteral("IDD_DIALOG_CONNECT"));
  m_btnOk = new QPushButton(tr("OK"), this);
  m_btnOk->setObjectName(QStringLiteral("IDOK"));
  m_btnOk->setDefault(true);
  m_btnCancel = new QPushButton(tr("Cancel"), this);
  m_btnCancel->setObjectName(QStringLiteral("IDCANCEL"));
  m_staticConnect = new QLabel(tr("Connect To:"), this);
  m_staticConnect->setWordWrap(false);
  m_editAddress = new QLineEdit(this);
  m_editAddress->setObjectName(QStringLiteral("IDC_EDIT_ADDRESS"));
  connect(m_btnOk, &QPushButton::clicked, this, &CDlgConnectTo::accept);
  connect(m_btnCancel, &QPushButton::clicked, this, &CDlgConnectTo::reject);
  LayoutControls();
  m_editAddress->setText(m_strAddress);
  m_editAddress->setFocus();
}

void CDlgConnectTo::LayoutControls() {
  auto place = [this](QWidget* pWidget, const DialogItem& item) {
    pWidget->setGeometry(MapDialogRect(font(), item.x, item.y, item.cx, item.cy));
  };
  place(m_btnOk, kOk);
  place(m_btnCancel, kCancel);
  place(m_staticConnect, kConnectLabel);
  place(m_editAddress, kAddress);
  setFixedSize(MapDialogRect(font(), 0, 0, kDialogSize.cx, kDialogSize.cy).size());
}

void CDlgConnectTo::changeEvent(QEvent* pEvent) {
  QDialog::changeEvent(pEvent);
  if (pEvent->type() == QEvent::FontChange) LayoutControls();
}

void CDlgConnectTo::accept() {
  const QString text = m_editAddress->text();
  // The limit counts UTF-8 bytes: 127 two-byte letters make 254 and pass, 128 make 256 and are
  // refused.
  if (text.toUtf8().size() > static_cast<qsizetype>(CNimbrelDoc::kMaxAddress)) {
    AfxMessageBox("Please enter no more than 254 characters.", MB_OK | MB_ICONWARNING);
    m_editAddress->setFocus();
    m_editAddress->selectAll();
    // Skipping the base accept keeps the dialog open, with the text selected for retyping.
    return;
  }
  m_strAddress = text;
  QDialog::accept();
}
