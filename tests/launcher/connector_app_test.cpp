/*
 * Drives ConnectorApp with clicks, inserted text, a context menu and close requests, then checks
 * its labels, the cookie file and the service behind it. Except where no cookie place can be
 * found, the window gets a cookie file inside the fixture's temporary folder. A press sets a
 * status at once; if the port is held, a check then asks the holder, and its answer arrives
 * through the event loop, so tests wait for checking_port() to turn false. The window's questions
 * block their caller, so the helpers queue the answer before the action that raises the question.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "common/json.h"
#include "hikoon/cookie_store.h"
#include "launcher/launcher_fixture.h"
#include "launcher/launcher_logic.h"
#include "launcher/masked_text_edit.h"
#include "launcher/norta_hikoon_connector_windows.h"
#include "launcher/qt_print.h"
#include "platform/files.h"
#include "platform/user_paths.h"
#include "service/server.h"
#include "sim/hikoon_sim.h"

namespace norta {
namespace {

class ConnectorWindow : public test::LauncherFixture {
 protected:
  // Lies in the fixture's temporary folder, so the user's own cookie is not touched. The
  // NortaHikoon folder is not made here; whatever writes the file has to create it.
  std::filesystem::path cookie_file() const { return dir_ / "NortaHikoon" / "cookie.txt"; }
};

// Passes the length along because a string_view need not end in a null character. The size is in
// UTF-8 bytes, not in characters.
QString text_of(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The window's widgets, found as a user's eye would.
struct Parts {
  // findChild returns null when no child has both this name and this type, so tests assert found()
  // before they use a pointer.
  explicit Parts(ConnectorApp& window)
      : area(window.findChild<MaskedTextEdit*>("cookieArea")),
        button(window.findChild<QPushButton*>("startButton")),
        status(window.findChild<QLabel*>("statusLabel")) {}
  bool found() const { return area && button && status; }

  // The three widgets belong to the window and are valid only while it lives.
  MaskedTextEdit* area;
  QPushButton* button;
  QLabel* status;
};

// Runs the event loop until no check of the port's holder is pending (ten seconds at most).
void wait_for_checks(const ConnectorApp& window) {
  // qWait handles events while it waits, which lets the check's answer be delivered; a plain sleep
  // would leave checking_port() true. The loop ends early once the check is done.
  for (int round = 0; round < 500 && window.checking_port(); ++round) QTest::qWait(20);
  EXPECT_FALSE(window.checking_port());
}

// Binary mode keeps "\r\n" from being turned into "\n" on Windows, so exact bytes are compared. A
// file that cannot be opened reads as an empty string, so a test for absence needs exists()
// instead.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ConnectorWindow, ShowsTitleTextsAndFontsInOrder) {
  ConnectorApp window(test_settings(), cookie_file());
  window.show();
  // The positions below are read only after the window is on screen and its layout has been
  // applied.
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
  // Kept as a lambda because the same rules are checked twice, at the first size and after the
  // window has grown.
  auto expect_layout = [&] {
    EXPECT_EQ(heading->y(), 14);
    // QRect::bottom() is y + height - 1, so the 1 leads to the first free row and the 14 is the
    // gap. A heading at y 14 with height 20 has its bottom at 33, and the area then starts at 48.
    EXPECT_EQ(area->y(), heading->geometry().bottom() + 1 + 14);
    EXPECT_EQ(button->y(), area->geometry().bottom() + 1 + 14);
    EXPECT_EQ(status->y(), button->geometry().bottom() + 1 + 14);
    for (QWidget* widget : rows) {
      SCOPED_TRACE(widget->objectName().toStdString());
      // Centres are whole pixels, so a widget and a window whose widths differ in parity can be
      // one pixel apart and still count as centred.
      EXPECT_LE(std::abs(widget->geometry().center().x() - window.rect().center().x()), 1);
    }
    // The cap follows the window: at 540 px the area may take at most 540 - 36 = 504, at 900 px at
    // most 864.
    EXPECT_EQ(area->width(), std::min(area->sizeHint().width(), window.width() - 2 * 18));
  };
  expect_layout();

  // None is stretched when the window grows.
  window.resize(900, 700);
  // Lets pending resize and layout events run, so the geometry read next belongs to the new size.
  QApplication::processEvents();
  expect_layout();
  for (QWidget* widget : rows) {
    SCOPED_TRACE(widget->objectName().toStdString());
    // At 900 px the side margins no longer limit the area, so it too must have exactly its
    // preferred size.
    EXPECT_EQ(widget->size(), widget->sizeHint());
  }
  const QFontMetrics metrics(area->font());
  // The viewport leaves out the frame, so this asks for room for 62 digits by 11 lines in the
  // area's own font, whatever font the system supplies.
  EXPECT_GE(area->viewport()->width(), 62 * metrics.horizontalAdvance(QLatin1Char('0')));
  EXPECT_GE(area->viewport()->height(), 11 * metrics.lineSpacing());
}

TEST_F(ConnectorWindow, ShowsSavedCookieMasked) {
  write_cookie_file(cookie_file(), " kept=1\n");
  ConnectorApp window(test_settings(), cookie_file());
  auto* area = window.findChild<MaskedTextEdit*>("cookieArea");
  ASSERT_TRUE(area);
  // The file is shown as it was saved, blanks included; trimming happens only on a press.
  EXPECT_EQ(area->real_text(), QStringLiteral(" kept=1\n"));
  // The leading space is masked like any other character, so " kept=1" gives 1 + 6 = 7 marks,
  // while the line break stays as it is.
  EXPECT_EQ(area->toPlainText(), QString(7, QChar(MASK_CHAR)) + "\n");
}

TEST_F(ConnectorWindow, ButtonSavesCookieAndStartsService) {
  ConnectorApp window(test_settings(), cookie_file());
  window.show();
  auto* area = window.findChild<MaskedTextEdit*>("cookieArea");
  auto* button = window.findChild<QPushButton*>("startButton");
  auto* status = window.findChild<QLabel*>("statusLabel");
  ASSERT_TRUE(area && button && status);

  // With nothing entered, the press only asks for a cookie.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(status->text(), text_of(STATUS_EMPTY_COOKIE));

  area->setFocus();
  // insertPlainText goes through the widget's own editing, unlike set_real_text in other tests, so
  // this also covers masking of text as it is entered.
  area->insertPlainText(QStringLiteral("  sid=值; t=1\n"));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(status->text(), text_of(STATUS_STARTED));
  // The blanks before and the line break after are cut, while the inner space and the non-ASCII
  // character stay.
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "sid=值; t=1");
  EXPECT_FALSE(area->toPlainText().contains(QStringLiteral("sid")));

  // The settings ask for port 0, so the system picks the port and only the launcher knows which
  // one it is.
  const auto port = window.launcher().port();
  ASSERT_TRUE(port);
  const HttpResponse response = get_root(*port);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(parse_json(response.body), parse_json(test::MODE_ANSWER));
}

// A press on an untouched window has to write back the very bytes it read. A text document has one
// kind of line break, so the original "\r\n" and "\r" must be kept apart from what is displayed.
TEST_F(ConnectorWindow, SavedCrLfCookieGoesBackByteForByte) {
  write_cookie_file(cookie_file(), "a=b\r\nc=d\re");
  const std::string before = file_bytes(cookie_file());
  ConnectorApp window(test_settings(), cookie_file());
  Parts parts(window);
  ASSERT_TRUE(parts.found());
  EXPECT_EQ(parts.area->real_text(), QStringLiteral("a=b\r\nc=d\re"));
  // Both "\r\n" and a lone "\r" show as one line break: three marks for "a=b", three for "c=d" and
  // one for "e".
  EXPECT_EQ(parts.area->toPlainText(), QStringLiteral("•••\n•••\n•"));

  QTest::mouseClick(parts.button, Qt::LeftButton);
  EXPECT_EQ(parts.status->text(), text_of(STATUS_STARTED));
  EXPECT_EQ(file_bytes(cookie_file()), before);
  EXPECT_EQ(read_cookie_file_untrimmed(cookie_file()), "a=b\r\nc=d\re");
}

TEST_F(ConnectorWindow, PortHeldByConnectorShowsFailureAtOnceThenThatItRuns) {
  // This server stays alive to the end of the test and so keeps its port bound; the window is then
  // pointed at that same port.
  const auto running = Server::start(test_settings());
  Settings settings = test_settings();
  settings.port = running->port();
  ConnectorApp window(settings, cookie_file());
  Parts parts(window);
  ASSERT_TRUE(parts.found());
  parts.area->set_real_text(QStringLiteral("c=1"));

  QTest::mouseClick(parts.button, Qt::LeftButton);
  // The press is back before the holder has been asked: its answer needs the event loop.
  EXPECT_TRUE(window.checking_port());
  EXPECT_TRUE(parts.status->text().startsWith(QStringLiteral("连接器启动失败：端口 ")))
      << parts.status->text().toStdString();
  wait_for_checks(window);
  // The holder answered as a connector, so the check replaces the failure text with the news that
  // one is running.
  EXPECT_EQ(parts.status->text(), QStringLiteral("连接器已在运行（端口 %1）").arg(running->port()));
  // The window still has no service of its own; the one on the port belongs to the other server.
  EXPECT_FALSE(window.launcher().started());
}

TEST_F(ConnectorWindow, SilentPortHolderLeavesFailureAndLaterPressWins) {
  // It listens but does not answer, so the check has to end without learning who holds the port.
  test::PortHolder holder;
  Settings settings = test_settings();
  settings.port = holder.port();
  ConnectorApp window(settings, cookie_file());
  Parts parts(window);
  ASSERT_TRUE(parts.found());
  parts.area->set_real_text(QStringLiteral("c=1"));

  QTest::mouseClick(parts.button, Qt::LeftButton);
  EXPECT_TRUE(window.checking_port());
  const QString failure = parts.status->text();
  EXPECT_TRUE(failure.startsWith(QStringLiteral("连接器启动失败：端口 "))) << failure.toStdString();
  wait_for_checks(window);
  // A check without an answer leaves the first status word for word, so the user still reads why
  // the start failed.
  EXPECT_EQ(parts.status->text(), failure);

  // A check still under way when the port is freed and the button pressed again must not
  // overwrite the newer status.
  QTest::mouseClick(parts.button, Qt::LeftButton);
  EXPECT_TRUE(window.checking_port());
  // Closing the listener frees the port, so the next press can bind it while the earlier check is
  // still pending.
  holder.release();
  QTest::mouseClick(parts.button, Qt::LeftButton);
  EXPECT_EQ(parts.status->text(), text_of(STATUS_STARTED));
  // Waits for the older check to finish, since only then could its late result have replaced the
  // status.
  wait_for_checks(window);
  EXPECT_EQ(parts.status->text(), text_of(STATUS_STARTED));
  EXPECT_TRUE(window.launcher().started());
}

// Closes the window as a user does; `answer` is clicked in the question the window asks, if any.
// Returns the question's text, empty when none was asked.
QString close_answering(QWidget& window, QMessageBox::StandardButton answer) {
  QString asked;
  // close() does not return while the question is open, so the click is queued beforehand. The
  // zero timer fires inside the question's own event loop, when the box is the active modal
  // widget.
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      asked = box->text();
      // The answer must be a button the box really has, because button() returns null for one it
      // lacks.
      box->button(answer)->click();
    }
  });
  window.close();
  return asked;
}

TEST_F(ConnectorWindow, ClosingWhileADraftIsSavedAsksAndYesRemovesItsFolder) {
  // Declared before the window so that it is destroyed after it: the simulator and the temporary
  // folder outlast the service that uses them.
  test::HeldDraft draft;
  ConnectorApp window(draft.settings(), cookie_file());
  window.show();
  Parts parts(window);
  ASSERT_TRUE(parts.found());
  parts.area->set_real_text(text_of(sim::DEMO_COOKIE));
  QTest::mouseClick(parts.button, Qt::LeftButton);
  ASSERT_TRUE(window.launcher().port());

  // post_job returns true only once the job is held inside the create call, so the close that
  // follows surely meets a running draft.
  ASSERT_TRUE(draft.post_job(*window.launcher().port()));
  EXPECT_EQ(close_answering(window, QMessageBox::No), text_of(CONFIRM_CLOSE_WHILE_SAVING));
  EXPECT_TRUE(window.isVisible());
  // After No the window stays and the job keeps its folder.
  EXPECT_EQ(draft.request_folders().size(), 1u);

  // After Yes the folder must be gone by the time close() returns, as the check below does not
  // wait.
  EXPECT_EQ(close_answering(window, QMessageBox::Yes), text_of(CONFIRM_CLOSE_WHILE_SAVING));
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(draft.request_folders().empty());
}

// Opens the area's context menu as the menu key does and picks CLEAR_SAVED_COOKIE, answering its
// question with `answer`. Returns the question's text.
QString clear_from_menu(MaskedTextEdit& area, QMessageBox::StandardButton answer) {
  QString asked;
  bool had_entry = false;
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    // With no menu open, had_entry stays false and the expectation at the end reports it.
    if (menu == nullptr) return;
    for (QAction* action : menu->actions()) {
      if (action->objectName() != QStringLiteral("clearSavedCookie")) continue;
      // The entry is found by its object name, and its visible text is compared separately.
      had_entry = action->text() == text_of(CLEAR_SAVED_COOKIE);
      menu->close();
      // Queued before trigger(), which does not return until the question has been answered.
      QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
          asked = box->text();
          box->button(answer)->click();
        }
      });
      action->trigger();
    }
  });
  // The Keyboard reason makes this the menu key's event rather than a right click; it carries the
  // position both in the widget and on the screen.
  QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(4, 4),
                          area.mapToGlobal(QPoint(4, 4)));
  // sendEvent delivers at once and returns only after the menu and the question are done, so
  // `asked` is filled by then.
  QApplication::sendEvent(&area, &event);
  EXPECT_TRUE(had_entry);
  return asked;
}

TEST_F(ConnectorWindow, ContextMenuClearsTheSavedCookieAfterAsking) {
  replace_file_atomically(cookie_file(), "saved=1");
  ConnectorApp window(test_settings(), cookie_file());
  window.show();
  Parts parts(window);
  ASSERT_TRUE(parts.found());

  // No must leave both the file and the text in the area as they were.
  EXPECT_EQ(clear_from_menu(*parts.area, QMessageBox::No), text_of(CONFIRM_CLEAR_COOKIE));
  EXPECT_EQ(file_bytes(cookie_file()), "saved=1");
  EXPECT_EQ(parts.area->real_text(), QStringLiteral("saved=1"));

  EXPECT_EQ(clear_from_menu(*parts.area, QMessageBox::Yes), text_of(CONFIRM_CLEAR_COOKIE));
  EXPECT_FALSE(std::filesystem::exists(cookie_file()));
  // The real text has to go along with the marks; if it stayed, the next press would save the
  // cleared cookie again.
  EXPECT_EQ(parts.area->real_text(), QString());
  EXPECT_EQ(parts.area->toPlainText(), QString());
  EXPECT_EQ(parts.status->text(), text_of(STATUS_COOKIE_CLEARED));
}

TEST_F(ConnectorWindow, AssistiveTechnologySeesANamedPasswordFieldAndNamedControls) {
  replace_file_atomically(cookie_file(), "hikoon_session=secret");
  ConnectorApp window(test_settings(), cookie_file());
  window.show();
  Parts parts(window);
  ASSERT_TRUE(parts.found());
  QAccessibleInterface* area = QAccessible::queryAccessibleInterface(parts.area);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->role(), QAccessible::EditableText);
  // This state tells a screen reader that the field holds a password.
  EXPECT_TRUE(area->state().passwordEdit);
  EXPECT_EQ(area->text(QAccessible::Name), QStringLiteral("Hikoon Cookie"));
  EXPECT_FALSE(area->text(QAccessible::Value).contains(QStringLiteral("secret")));
  // The value is empty rather than a row of marks, so not even the cookie's length is given away.
  EXPECT_TRUE(area->text(QAccessible::Value).isEmpty());

  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(parts.button);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->role(), QAccessible::Button);
  EXPECT_EQ(button->text(QAccessible::Name), text_of("保存并启动连接器"));
  QAccessibleInterface* status = QAccessible::queryAccessibleInterface(parts.status);
  ASSERT_NE(status, nullptr);
  // The label's accessible name is its text, so the current status can be read out.
  EXPECT_EQ(status->text(QAccessible::Name), text_of(STATUS_NOT_STARTED));
}

TEST_F(ConnectorWindow, ClosingWithoutRunningDraftsAsksNothing) {
  ConnectorApp window(test_settings(), cookie_file());
  window.show();
  // Answers No on purpose: had a question appeared, the window would have stayed open and the next
  // check would fail.
  EXPECT_EQ(close_answering(window, QMessageBox::No), QString());
  EXPECT_FALSE(window.isVisible());
}

TEST_F(ConnectorWindow, UnknownCookiePlaceIsShownAndPressIsHarmless) {
  // Without APPDATA the place depends on the home folder, whose lookup is made to throw below.
  // HIKOON_COOKIE_FILE is cleared so that the last check can tell whether the press set it.
  unset_environment("APPDATA");
  unset_environment("HIKOON_COOKIE_FILE");
  ConnectorApp window(test_settings(), launcher_cookie_location([]() -> std::filesystem::path {
                        throw std::runtime_error("cannot find the home directory");
                      }));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  Parts parts(window);
  ASSERT_TRUE(parts.found());
  EXPECT_EQ(parts.status->text(), text_of(STATUS_NO_COOKIE_PLACE));
  // Tall enough for every line the text wraps into at the width it was given.
  EXPECT_GE(parts.status->height(), parts.status->heightForWidth(parts.status->width()));

  // Even with a cookie entered, the press stops before it saves or binds anything, so there is no
  // port to check and no service.
  parts.area->set_real_text(QStringLiteral("sid=1"));
  QTest::mouseClick(parts.button, Qt::LeftButton);
  EXPECT_EQ(parts.status->text(), text_of(STATUS_NO_COOKIE_PLACE));
  EXPECT_FALSE(window.checking_port());
  EXPECT_FALSE(window.launcher().started());
  EXPECT_EQ(get_environment("HIKOON_COOKIE_FILE"), std::nullopt);
}

}  // namespace
}  // namespace norta
