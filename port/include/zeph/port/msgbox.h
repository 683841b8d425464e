// Message boxes. Every box goes to one replaceable handler, so a GUI host
// shows real modal boxes, a console host prints, and tests record.
#pragma once

#include <string>

#include "zeph/port/types.h"
#include "zeph/port/window.h"

constexpr UINT MB_OK = 0x00000000u;
constexpr UINT MB_OKCANCEL = 0x00000001u;
constexpr UINT MB_YESNO = 0x00000004u;
constexpr UINT MB_ICONERROR = 0x00000010u;
constexpr UINT MB_ICONWARNING = 0x00000030u;
constexpr UINT MB_ICONINFORMATION = 0x00000040u;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Called on the thread that shows the box; returns the button pressed.
// It may be called from any thread at once: a handler guards itself.
typedef int (*MessageBoxHandler)(HWND hWnd, const char* text, const char* caption,
                                 UINT type, void* user);

// Installs a handler (null restores the default) and returns nothing; the
// default writes "[caption] text\n" to stderr and answers IDOK.
void SetMessageBoxHandler(MessageBoxHandler handler, void* user);

// Caption of application boxes (AfxMessageBox). Default: the program's name
// (program_invocation_short_name).
void SetApplicationName(const char* name);
std::string GetApplicationName();

int MessageBoxA(HWND hWnd, const char* lpText, const char* lpCaption, UINT uType);
int AfxMessageBox(const char* lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
