// CDlgConnectTo: dialog 134, "Input Remote IP Address". One field, the
// peer's address typed into edit 1000, initially empty. OK copies the text
// into m_strAddress, refusing an address longer than 254 characters (its
// narrow form must fit the 255-byte buffer with its terminator) with a
// message; Cancel leaves the field as it was.
//
// Thread contract: GUI thread only.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class CDlgConnectTo : public QDialog {
  Q_OBJECT

 public:
  static constexpr int IDD = 134;
  explicit CDlgConnectTo(QWidget* pParent = nullptr);

  // The address the user confirmed with OK.
  QString m_strAddress;

 public slots:
  void accept() override;

 protected:
  void changeEvent(QEvent* pEvent) override;

 private:
  void LayoutControls();

  QPushButton* m_btnOk;
  QPushButton* m_btnCancel;
  QLabel* m_staticConnect;
  QLineEdit* m_editAddress;
};
