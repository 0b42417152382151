// Program entry. The window shell and services join here as they are built.
#include "backend/base/log.h"
#include "backend/platform/system.h"

int main() {
  kelvaro::base::logf("Kelvaro starting (%d logical processors)",
                      kelvaro::platform::system::logicalProcessorCount());
  return 0;
}
