// Resource numbers of the video demo: dialogs, controls, commands and the
// string table. The numbers are the ones the program's menus, prompts and
// dialogs are known by; the framework's own commands keep the framework's
// standard numbers.
#pragma once

#include "zeph/port/types.h"

// Dialogs, menu and document strings.
constexpr UINT IDD_ABOUTBOX = 100;
constexpr UINT IDR_MAINFRAME = 128;
constexpr UINT IDD_DIALOG_CONNECT = 134;
constexpr UINT IDC_EDIT_ADDRESS = 1000;

// The program's commands.
constexpr UINT ID_FILE_CONNECTTO = 32772;
constexpr UINT ID_FILE_START = 32773;
constexpr UINT ID_FILE_STOP = 32774;
constexpr UINT ID_ADAPTATION_USE = 32775;

// The framework's commands, windows and strings.
constexpr UINT ID_FILE_NEW = 57600;
constexpr UINT ID_FILE_OPEN = 57601;
constexpr UINT ID_FILE_SAVE = 57603;
constexpr UINT ID_FILE_PRINT_SETUP = 57606;
constexpr UINT ID_FILE_PRINT = 57607;
constexpr UINT ID_APP_ABOUT = 57664;
constexpr UINT ID_APP_EXIT = 57665;
constexpr UINT ID_NEXT_PANE = 57680;
constexpr UINT ID_PREV_PANE = 57681;
constexpr UINT AFX_IDS_APP_TITLE = 57344;
constexpr UINT AFX_IDS_IDLEMESSAGE = 57345;
constexpr UINT AFX_IDW_STATUS_BAR = 59393;
constexpr UINT AFX_IDW_PANE_FIRST = 59648;

// String 100: kept with the table although nothing shows it (there is no OLE
// to initialise on this platform).
constexpr UINT IDP_OLE_INIT_FAILED = 100;

// The string table. A command's string is its status-bar prompt, a line
// break and its tool-tip form. Null for a number without a string.
const char* LoadStringResource(UINT nID);
