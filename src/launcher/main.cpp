// The program's entry: the launcher window's event loop is the main loop.
#include <QApplication>
#include <cstdlib>
#include <exception>
#include <optional>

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
  // Removes the request folders a crash left behind when no other copy runs. A second copy still
  // opens its window: it finds the port taken and says that the connector already runs.
  std::optional<norta::InstanceLock> instance;
  try {
    instance.emplace(norta::claim_instance());
  } catch (const std::exception&) {
    // Without the lock nothing is known of other copies, so nothing is cleaned up.
  }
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
