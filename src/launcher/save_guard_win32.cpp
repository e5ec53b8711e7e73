#include "launcher/save_guard_win32.h"

#include <string>

namespace norta {

SaveGuard::~SaveGuard() { update(false); }

void SaveGuard::update(bool saving) {
  if (saving != awake_) {
    // The state belongs to this thread and lasts until it is changed again (ES_CONTINUOUS).
    ::SetThreadExecutionState(saving ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS);
    awake_ = saving;
  }
  if (!saving && blocking_) {
    ::ShutdownBlockReasonDestroy(window_);
    blocking_ = false;
  }
}

bool SaveGuard::may_end_session(bool saving, LPARAM flags) {
  update(saving);
  if (!saving || (flags & ENDSESSION_CRITICAL) != 0) return true;
  if (!blocking_) {
    // Without the reason (a system that refuses it) the session is still held: Windows then
    // names the program without saying why.
    const std::wstring reason(SHUTDOWN_BLOCK_REASON);
    ::ShutdownBlockReasonCreate(window_, reason.c_str());
    blocking_ = true;
  }
  return false;
}

}  // namespace norta
