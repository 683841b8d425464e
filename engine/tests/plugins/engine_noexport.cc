// Test library without GetThisComponent: loading it as a component fails
// with "func fail".
extern "C" __attribute__((visibility("default"))) int EngineNoExportMarker() { return 1; }
