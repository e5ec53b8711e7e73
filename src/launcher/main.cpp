// The program's entry: the launcher window's event loop is the main loop.
#include <QApplication>
#include <cstdlib>

#include "common/settings.h"
#include "launcher/launcher_logic.h"
#include "launcher/norta_hikoon_connector_windows.h"
#include "platform/http_client.h"
#include "platform/process_guard.h"

int main(int argc, char** argv) {
  norta::keep_out_of_crash_dumps();
  norta::http_global_init();
  QApplication app(argc, argv);
  const norta::Settings settings = norta::build_settings();
  // Removes what a crash left behind when no other copy runs. The Qt view cannot reach another
  // copy's window, so a second copy opens its own: a press finds the port taken and says that
  // the connector already runs.
  const norta::ProgramStart start = norta::claim_program_start();
  if (norta::start_action(start.others, false) == norta::StartAction::hand_over_and_end) return 0;
  // A machine without "APPDATA" and home directory still gets its window, which says why
  // nothing can be saved.
  norta::ConnectorApp window(settings, norta::launcher_cookie_location());
  window.show();
  const int code = app.exec();
  // Closing the window ends the process at once (after asking, while a draft is being saved). The
  // service's threads are detached and may still serve connections or run draft jobs; running
  // destructors (the server, Qt, static objects) under them could crash, so the process leaves
  // without them. Nothing needs flushing: the cookie file is written and closed by each press, and
  // nothing is logged.
  std::quick_exit(code);
}
