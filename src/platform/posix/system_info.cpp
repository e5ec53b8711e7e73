#include "platform/system_info.h"

namespace norta {

bool running_under_wine() { return false; }

}  // namespace norta
