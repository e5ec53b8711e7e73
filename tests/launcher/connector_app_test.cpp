#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "common/json.h"
#include "hikoon/cookie_store.h"
#include "launcher/launcher_fixture.h"
#include "launcher/launcher_logic.h"
#include "launcher/masked_text_edit.h"
#include "launcher/norta_hikoon_connector_windows.h"

namespace norta {
namespace {

class ConnectorWindow : public testing_launcher::LauncherFixture {
 protected:
  std::filesystem::path cookie_file() const { return dir_ / "NortaHikoon" / "cookie.txt"; }
};

QString text_of(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

TEST_F(ConnectorWindow, ShowsTitleTextsAndFontsInOrder) {
  ConnectorApp window(test_settings(), cookie_file());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Norta Hikoon 连接器"));
  EXPECT_EQ(window.size(), QSize(540, 360));

  auto* heading = window.findChild<QLabel*>("heading");
  auto* area = window.findChild<MaskedTextEdit*>("cookieArea");
  auto* button = window.findChild<QPushButton*>("startButton");
  auto* status = window.findChild<QLabel*>("statusLabel");
  ASSERT_TRUE(heading && area && button && status);
  EXPECT_EQ(heading->text(), QStringLiteral("Hikoon Cookie（仅保存于当前 Windows 用户）"));
  EXPECT_EQ(button->text(), QStringLiteral("保存并启动连接器"));
  EXPECT_EQ(status->text(), QStringLiteral("未启动"));
  EXPECT_EQ(area->real_text(), QString());

  EXPECT_EQ(heading->font().pointSize(), 13);
  EXPECT_TRUE(heading->font().bold());
  EXPECT_EQ(button->font().pointSize(), 11);
  EXPECT_TRUE(button->font().bold());
  EXPECT_EQ(status->font().pointSize(), 10);
  EXPECT_FALSE(status->font().bold());

  // Top to bottom with 14 px around the heading and the button, every element centred; the
  // area keeps its 18 px side margins even where the default font makes it wider than that.
  const QList<QWidget*> rows = {heading, area, button, status};
  auto expect_layout = [&] {
    EXPECT_EQ(heading->y(), 14);
    EXPECT_EQ(area->y(), heading->geometry().bottom() + 1 + 14);
    EXPECT_EQ(button->y(), area->geometry().bottom() + 1 + 14);
    EXPECT_EQ(status->y(), button->geometry().bottom() + 1 + 14);
    for (QWidget* widget : rows) {
      SCOPED_TRACE(widget->objectName().toStdString());
      EXPECT_LE(std::abs(widget->geometry().center().x() - window.rect().center().x()), 1);
    }
    EXPECT_EQ(area->width(), std::min(area->sizeHint().width(), window.width() - 2 * 18));
  };
  expect_layout();

  // None is stretched when the window grows.
  window.resize(900, 700);
  QApplication::processEvents();
  expect_layout();
  for (QWidget* widget : rows) {
    SCOPED_TRACE(widget->objectName().toStdString());
    EXPECT_EQ(widget->size(), widget->sizeHint());
  }
  const QFontMetrics metrics(area->font());
  EXPECT_GE(area->viewport()->width(), 62 * metrics.horizontalAdvance(QLatin1Char('0')));
  EXPECT_GE(area->viewport()->height(), 11 * metrics.lineSpacing());
}

TEST_F(ConnectorWindow, ShowsSavedCookieMasked) {
  write_cookie_file(cookie_file(), " kept=1\n");
  ConnectorApp window(test_settings(), cookie_file());
  auto* area = window.findChild<MaskedTextEdit*>("cookieArea");
  ASSERT_TRUE(area);
  EXPECT_EQ(area->real_text(), QStringLiteral(" kept=1\n"));
  EXPECT_EQ(area->toPlainText(), QString(7, QChar(MASK_CHAR)) + "\n");
}

TEST_F(ConnectorWindow, ButtonSavesCookieAndStartsService) {
  ConnectorApp window(test_settings(), cookie_file());
  window.show();
  auto* area = window.findChild<MaskedTextEdit*>("cookieArea");
  auto* button = window.findChild<QPushButton*>("startButton");
  auto* status = window.findChild<QLabel*>("statusLabel");
  ASSERT_TRUE(area && button && status);

  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(status->text(), text_of(STATUS_EMPTY_COOKIE));

  area->setFocus();
  area->insertPlainText(QStringLiteral("  sid=值; t=1\n"));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(status->text(), text_of(STATUS_STARTED));
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "sid=值; t=1");
  EXPECT_FALSE(area->toPlainText().contains(QStringLiteral("sid")));

  const auto port = window.launcher().port();
  ASSERT_TRUE(port);
  const HttpResponse response = get_root(*port);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(parse_json(response.body), parse_json(testing_launcher::MODE_ANSWER));
}

}  // namespace
}  // namespace norta
