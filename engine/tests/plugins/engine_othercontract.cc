// A component library built for a later component contract than this
// engine's: its descriptor says so. Making its component sets the
// environment variable ZEPH_TEST_OTHERCONTRACT_MADE, so a test sees whether
// the loader asked for one.
#include <cstdlib>

#include "zeph/ComponentDescriptor.h"

namespace {
class COtherContract : public CComponent {
 public:
  COtherContract() { SetName("othercontract"); }
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() {
  setenv("ZEPH_TEST_OTHERCONTRACT_MADE", "1", 1);
  return new COtherContract;
}

ZEPH_COMPONENT_EXPORT const ZEPHCOMPONENTDESC* GetComponentDescriptor() {
  static const ZEPHCOMPONENTDESC descriptor = {ZEPH_COMPONENT_CONTRACT_VERSION + 1,
                                               "othercontract", "built for a later contract",
                                               nullptr, 0, nullptr};
  return &descriptor;
}
