// Compiled with the component headers' folder only (no port/): a plug-in
// author builds an awareness tool from these two headers and the standard
// library. The build fails when either reaches for another header.
#include "zeph/AwareTool.h"
#include "zeph/Component.h"

namespace {

class CConstantTool : public CAwareTool {
 public:
  bool Start() override {
    const double value = 1.0;
    Publish(&value, 8);
    return true;
  }
};

}  // namespace

CComponent* MakeConstantToolForHeaderCheck() { return new CConstantTool; }
