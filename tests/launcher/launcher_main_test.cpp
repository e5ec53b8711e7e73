// The launcher tests' own main: the widget tests need a QApplication before any test runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

#include "platform/http_client.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
  }
  norta::http_global_init();
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
