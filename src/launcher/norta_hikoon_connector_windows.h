// The Qt launcher window (the Linux view; the Windows build's view is connector_window_win32.h).
// The file keeps the program's own name for its window, though it holds no Windows code.
//
// The user pastes the Hikoon login cookie and presses the button, which saves it and starts the
// local service (Launcher does the work; this is only the view).
//
// Widgets carry object names for tests: "heading", "cookieArea" (a MaskedTextEdit),
// "startButton", "statusLabel". Lives on the window's thread.
//
// When a press finds the port taken, the status shows the failure at once and a check of what
// holds the port runs on a pool thread; its answer comes back to the window's thread and replaces
// the status unless a later press has happened since. A window closed before the answer drops it.
//
// The cookie area's context menu ends with CLEAR_SAVED_COOKIE ("clearSavedCookie"), which deletes
// the saved cookie file and empties the area after asking CONFIRM_CLEAR_COOKIE.
//
// Closing the window while a draft is being saved asks CONFIRM_CLOSE_WHILE_SAVING first; a "yes"
// removes the drafts' request folders before the window closes (and the program with it).
//
//   ConnectorApp window(build_settings(), launcher_cookie_location());
//   window.show();
#pragma once

#include <QWidget>

class QCloseEvent;

#include "common/settings.h"
#include "launcher/launcher_logic.h"

class QLabel;
class QPushButton;

namespace norta {

class MaskedTextEdit;

class ConnectorApp : public QWidget {
 public:
  ConnectorApp(Settings settings, CookieFileLocation location, QWidget* parent = nullptr);

  const Launcher& launcher() const { return launcher_; }
  // True while a check of the port's holder has not yet come back.
  bool checking_port() const { return checks_running_ > 0; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void on_start();
  void on_clear_saved_cookie();

  Launcher launcher_;
  MaskedTextEdit* area_ = nullptr;
  QLabel* status_ = nullptr;
  unsigned presses_ = 0;  // a check's answer counts only if no press came after its own
  int checks_running_ = 0;
  bool watching_refusals_ = false;
};

}  // namespace norta
