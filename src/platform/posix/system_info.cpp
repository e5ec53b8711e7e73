#include "platform/system_info.h"

namespace norta {

bool running_under_wine() { return false; }

bool listener_reuses_address() { return true; }

}  // namespace norta
