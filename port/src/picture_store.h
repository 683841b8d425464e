// The picture store's hook for the window registry (private to port/).
#pragma once

#include "zeph/port/window.h"

// Frees the picture a destroyed window holds, if any. Called by window.cc
// after the window has left the registry, with no lock held.
void ReleaseWindowPictures(HWND hWnd);
