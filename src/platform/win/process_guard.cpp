#include "platform/process_guard.h"

#include <windows.h>

namespace norta {
namespace {

// Ends the process where it failed. Windows Error Reporting, which collects a crash's dump,
// starts from the default handler that this one replaces.
LONG WINAPI end_without_report(EXCEPTION_POINTERS* exception) {
  ::TerminateProcess(::GetCurrentProcess(), exception != nullptr && exception->ExceptionRecord
                                                ? exception->ExceptionRecord->ExceptionCode
                                                : 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void keep_out_of_crash_dumps() {
  // No error dialog either: SEM_NOGPFAULTERRORBOX is the documented switch for it.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(end_without_report);
}

bool kept_out_of_crash_dumps() {
  const LPTOP_LEVEL_EXCEPTION_FILTER current = ::SetUnhandledExceptionFilter(end_without_report);
  ::SetUnhandledExceptionFilter(current);
  return current == end_without_report && (::GetErrorMode() & SEM_NOGPFAULTERRORBOX) != 0;
}

}  // namespace norta
