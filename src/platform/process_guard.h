// Keeps the process's memory, which holds the Hikoon cookie, out of crash dumps.
//
// Linux: the process is made non-dumpable (prctl PR_SET_DUMPABLE 0), so a crash writes no core
// file and other processes of the user cannot attach to it or read its memory. Windows: the
// process handles its own crashes by ending at once, so Windows Error Reporting never runs for it
// and writes no dump; the error dialog is off as well.
//
//   int main() { norta::keep_out_of_crash_dumps(); ... }
#pragma once

namespace norta {

// Call first thing in main(). Failures are ignored: the program runs either way.
void keep_out_of_crash_dumps();

// Whether keep_out_of_crash_dumps() is in force for this process.
bool kept_out_of_crash_dumps();

}  // namespace norta
