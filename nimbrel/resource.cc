/*
 * Finds the program's fixed strings by resource number with a linear scan of a constant table, so
 * the pointers it returns stay valid for the whole run.
 */
#include "resource.h"

namespace {

struct StringEntry {
  UINT nID;
  const char* text;
};

// Each number may stand here once, since the scan returns the first match and a later duplicate
// would never be found.
constexpr StringEntry kStringTable[] = {
    {IDP_OLE_INIT_FAILED,
     "OLE initialization failed.  Make sure that the OLE libraries are the correct version."},
    {IDR_MAINFRAME, "Nimbrel\n\nNimbrel\n\n\nNimbrel.Document\nNimbrel.Document"},
    {AFX_IDS_APP_TITLE, "Nimbrel"},
    {AFX_IDS_IDLEMESSAGE, "Ready"},
    {ID_FILE_CONNECTTO, "Connect to a remote application\nConnect to ..."},
    {ID_FILE_START, "Start the video\nStart"},
    {ID_FILE_STOP, "Stop the video\nStop"},
    {ID_ADAPTATION_USE, "Use Adaptation Middleware Or Not\nAdaptation"},
    {ID_APP_EXIT, "Quit the application; prompts to save documents\nExit"},
    {ID_APP_ABOUT, "Display program information, version number and copyright\nAbout"},
};

}  // namespace

const char* LoadStringResource(UINT nID) {
  for (const StringEntry& entry : kStringTable)
    if (entry.nID == nID) return entry.text;
  return nullptr;
}
