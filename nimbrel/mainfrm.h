// CMainFrame: the main window. A menu bar, a static splitter of one row and
// two panes (CLocalView left, CRemoteView right) and a status bar of one
// stretching pane that shows the idle prompt "Ready", the menu prompts and
// the engine's status text. It owns the document: closing the window
// destroys the panes (which ends the video timer) and then the document
// (echo service, then engine).
//
// Commands go from the menu to the document; the enabling and check-mark
// rules are applied whenever a menu opens. Every entry under the pointer,
// greyed ones too, shows its prompt in the status bar.
//
// Thread contract: GUI thread only.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <functional>
#include <memory>

#include "nimbreldoc.h"

class CLocalView;
class CRemoteView;
class QAction;
class QMenu;
class QSplitter;

// The status bar with its one pane.
class CStatusBar : public QStatusBar {
  Q_OBJECT

 public:
  static constexpr int kPaneWidth = 150;
  explicit CStatusBar(QWidget* pParent = nullptr);
  // Index 0 only; bUpdate redraws at once.
  void SetPaneText(int nIndex, const QString& text, bool bUpdate = true);
  QString GetPaneText(int nIndex) const;
  int GetPaneCount() const { return 1; }
  QLabel* GetPane() const { return m_pPane; }

 private:
  QLabel* m_pPane;
};

class CMainFrame : public QMainWindow, public CFrameWnd {
  Q_OBJECT

 public:
  static const QString kTitle;
  static constexpr int kWidth = 339;
  static constexpr int kHeight = 196;
  static constexpr int kPaneWidth = 160;
  static constexpr int kPaneHeight = 120;

  // Creates the status bar, the splitter and both panes, sized and placed
  // in the middle of the primary screen. The frame deletes itself when
  // closed.
  CMainFrame();
  // Panes first, then the document.
  ~CMainFrame() override;

  // Takes the document (made after the frame, as the document template
  // does) and links the panes to it.
  void SetDocument(std::unique_ptr<CNimbrelDoc> pDocument);
  CNimbrelDoc* GetDocument() const { return m_pDocument.get(); }

  CView* GetPaneView(int index) const override;
  CLocalView* GetLocalView() const { return m_pLocalView; }
  CRemoteView* GetRemoteView() const { return m_pRemoteView; }
  QSplitter* GetSplitter() const { return m_wndSplitter; }
  // The command of a menu entry or accelerator, by its number.
  QAction* GetCommand(UINT nID) const;

  // Ctrl+N: handled by whoever made the frame (the application).
  std::function<void()> m_onFileNew;

  CStatusBar* m_wndStatusBar = nullptr;

 public slots:
  void OnConnectTo();
  void OnStart();
  void OnStop();
  void OnAdaptation();
  void OnAppExit();
  void OnAppAbout();
  void OnFileOpen();
  void OnFileSave();
  void OnNextPane();

 protected:
  bool event(QEvent* pEvent) override;
  bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

 private:
  void CreateMenus();
  QAction* AddCommand(QMenu* pMenu, UINT nID, const QString& text);
  // The enabling and check-mark rules, as when a menu opens.
  void UpdateCommands();

  QSplitter* m_wndSplitter = nullptr;
  bool m_bSplitterPlaced = false;
  bool m_bEntryPrompt = false;  // the prompt shown is that of the entry under the pointer
  CLocalView* m_pLocalView = nullptr;
  CRemoteView* m_pRemoteView = nullptr;
  std::unique_ptr<CNimbrelDoc> m_pDocument;
};
