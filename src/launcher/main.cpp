// The program's entry: the launcher window's event loop is the main loop.
#include <QApplication>
#include <cstdlib>

#include "common/settings.h"
#include "launcher/launcher_logic.h"
#include "launcher/norta_hikoon_connector_windows.h"
#include "platform/http_client.h"

int main(int argc, char** argv) {
  norta::http_global_init();
  QApplication app(argc, argv);
  const norta::Settings settings = norta::build_settings();
  // A machine without "APPDATA" and home directory still gets its window, which says why
  // nothing can be saved.
  norta::ConnectorApp window(settings, norta::launcher_cookie_location());
  window.show();
  const int code = app.exec();
  // Closing the window ends the process at once. The service's threads are detached and may still
  // serve connections or run draft jobs; running destructors (the server, Qt, static objects)
  // under them could crash, so the process leaves without them. Nothing needs flushing: the
  // cookie file is written and closed by each press, and nothing is logged.
  std::quick_exit(code);
}
