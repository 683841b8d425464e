// The window that receives "ArchitectureHasBeenUpdated". Per process, like
// the board's and the pipeline's windows; set from the host's thread, read
// by whichever thread publishes a status text.
#pragma once

#include "zeph/port/window.h"

// Null: nobody is told.
void SetArchitectureWindow(HWND hWnd);
// Posts "ArchitectureHasBeenUpdated" (wParam 0, lParam 0) to that window.
// Called by the status board after each text it publishes; takes no lock.
void NotifyArchitectureUpdated();
