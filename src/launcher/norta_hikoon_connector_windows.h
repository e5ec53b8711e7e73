// The launcher window: the user pastes the Hikoon login cookie and presses the button, which
// saves it and starts the local service (Launcher does the work; this is only the view).
//
// Widgets carry object names for tests: "heading", "cookieArea" (a MaskedTextEdit),
// "startButton", "statusLabel". Lives on the window's thread.
//
//   ConnectorApp window(build_settings(), launcher_cookie_file());
//   window.show();
#pragma once

#include <QWidget>
#include <filesystem>

#include "common/settings.h"
#include "launcher/launcher_logic.h"

class QLabel;
class QPushButton;

namespace norta {

class MaskedTextEdit;

class ConnectorApp : public QWidget {
 public:
  ConnectorApp(Settings settings, std::filesystem::path cookie_file, QWidget* parent = nullptr);

  const Launcher& launcher() const { return launcher_; }

 private:
  void on_start();

  Launcher launcher_;
  MaskedTextEdit* area_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace norta
