#include "platform/process_guard.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>

namespace norta {

void keep_out_of_crash_dumps() {
#ifdef __linux__
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  // Where the system writes core files of non-dumpable processes anyway, none for this one.
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

bool kept_out_of_crash_dumps() {
  rlimit core{};
  const bool no_core = ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0;
#ifdef __linux__
  return no_core && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
#else
  return no_core;
#endif
}

}  // namespace norta
