/*
 * Drives a MaskedTextEdit with key presses, clipboard pastes, drops and input method events, and
 * compares two views after the edits: the real text from real_text() and the document, which shows
 * masks in its place. ProbedArea sends a drag as an enter event followed by a drop, and the
 * MaskedArea fixture gives each test a new area that is shown and focused. Positions passed to
 * select() and drop() count document units, where a CRLF is a single break, so they can differ
 * from offsets in the real text. The clipboard is shared by the whole process, so tests that read
 * it fill it first.
 */
#include "launcher/masked_text_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QTest>
#include <QTextCursor>
#include <memory>

#include "launcher/masked_text.h"
#include "launcher/qt_print.h"

namespace norta {
namespace {

// The document holds nothing but masks and line breaks.
::testing::AssertionResult only_masks(const MaskedTextEdit& area) {
  // toRawText() keeps paragraph and line separators as U+2029 and U+2028, which is why the loop
  // looks for those and not for a line feed.
  const QString shown = area.document()->toRawText();
  for (qsizetype i = 0; i < shown.size(); ++i) {
    const char16_t unit = shown[i].unicode();
    // Units are judged one at a time, so either half of the two-unit mask passes by itself; the
    // order of the halves is not checked here.
    if (unit != MASK_CHAR && unit != MASK_HIGH_SURROGATE && unit != MASK_LOW_SURROGATE &&
        unit != u'\u2029' && unit != u'\u2028') {
      return ::testing::AssertionFailure() << "clear unit at " << i << " in the document";
    }
  }
  return ::testing::AssertionSuccess();
}

// The area with the toolkit's drag-and-drop hooks within reach.
class ProbedArea : public MaskedTextEdit {
 public:
  using MaskedTextEdit::canInsertFromMimeData;
  using MaskedTextEdit::createMimeDataFromSelection;

  // `from` becomes the anchor and `to` the cursor, so the text cursor ends at `to`. Both count
  // document units: in "k=v\r\nxy" the range 4 to 6 is "xy", as the CRLF takes one position.
  void select(int from, int to) {
    QTextCursor cursor = textCursor();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
  }
  // Drags `payload` in and drops it before document position `at`, as the toolkit delivers it.
  bool drop(const QMimeData* payload, int at, Qt::DropAction action) {
    // textCursor() returns a copy, so moving it to find the drop point leaves the area's own
    // selection alone. A move needs that selection to still mark the text being dragged.
    QTextCursor place = textCursor();
    place.setPosition(at);
    const QPoint point = cursorRect(place).center();
    QDragEnterEvent enter(point, Qt::CopyAction | Qt::MoveAction, payload, Qt::LeftButton,
                          Qt::NoModifier);
    // cursorRect() gives viewport coordinates, so both events go to the viewport. An enter event
    // that is not accepted ends the drag, and no drop is sent.
    QApplication::sendEvent(viewport(), &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(point, Qt::CopyAction | Qt::MoveAction, payload, Qt::LeftButton,
                    Qt::NoModifier);
    // The event offers both copy and move, so the wanted action has to be set before it is sent.
    drop.setDropAction(action);
    QApplication::sendEvent(viewport(), &drop);
    return drop.isAccepted();
  }
};

// Text put on the clipboard by another program.
void put_on_clipboard(const QString& text) {
  // The clipboard takes ownership of the object, so it must not be deleted here or live on the
  // stack.
  auto* data = new QMimeData;
  data->setText(text);
  QGuiApplication::clipboard()->setMimeData(data);
}

// No format of `data` holds `secret`.
::testing::AssertionResult hides(const QMimeData& data, const QString& secret) {
  for (const QString& format : data.formats()) {
    const QByteArray bytes = data.data(format);
    // The bytes are searched as UTF-8 and again as UTF-16 in native byte order, because a format
    // may carry text in either encoding. Dividing by two drops an odd last byte.
    if (bytes.contains(secret.toUtf8()) ||
        QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2)
            .contains(secret)) {
      return ::testing::AssertionFailure() << format.toStdString() << " holds the secret";
    }
  }
  return ::testing::AssertionSuccess();
}

void press(QWidget& area, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(&area, key, modifiers);
}

class MaskedArea : public ::testing::Test {
 protected:
  void SetUp() override {
    area_.show();
    area_.setFocus();
  }
  // Composes and then commits, as an input method does. The pre-edit string is not yet part of the
  // text, and the document must hold only masks while it is pending.
  void commit_input_method(const QString& text) {
    QInputMethodEvent preedit(QStringLiteral("zhong"), {});
    QApplication::sendEvent(&area_, &preedit);
    EXPECT_TRUE(only_masks(area_));
    // The second event has an empty pre-edit, which ends the composition, and its commit string is
    // what enters the text.
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(&area_, &commit);
  }
  ProbedArea area_;
};

TEST_F(MaskedArea, TypingAndReturnKeepRealTextOutOfDocument) {
  QTest::keyClicks(&area_, "sid=abc; token=x");
  QTest::keyClick(&area_, Qt::Key_Return);
  QTest::keyClicks(&area_, "line2");
  EXPECT_EQ(area_.real_text(), QStringLiteral("sid=abc; token=x\nline2"));
  // The first line has 16 units and the second 5, so the masks match the typed text in length,
  // line by line.
  EXPECT_EQ(area_.toPlainText(), QString(16, QChar(MASK_CHAR)) + "\n" + QString(5, MASK_CHAR));
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, PasteOfCjkEmojiAndCrlfIsMaskedWhole) {
  QTest::keyClicks(&area_, "ab");
  QTest::keyClick(&area_, Qt::Key_Left);
  // A CRLF put in through insertPlainText() comes out as one line feed, unlike a paste with
  // Ctrl+V, which keeps the spelling of its breaks.
  area_.insertPlainText(QStringLiteral("中文\r\n值😀"));
  EXPECT_EQ(area_.real_text(), QStringLiteral("a中文\n值😀b"));
  EXPECT_TRUE(only_masks(area_));
  // The cursor stays after the pasted text.
  QTest::keyClicks(&area_, "Z");
  EXPECT_EQ(area_.real_text(), QStringLiteral("a中文\n值😀Zb"));
}

// An emoji takes two UTF-16 units, and one Backspace must remove both from the real text, or half
// a pair would be left behind.
TEST_F(MaskedArea, BackspaceRemovesEmojiWhole) {
  area_.insertPlainText(QStringLiteral("x😀"));
  QTest::keyClick(&area_, Qt::Key_Backspace);
  EXPECT_EQ(area_.real_text(), QStringLiteral("x"));
  area_.insertPlainText(QStringLiteral("😀y"));
  // Left steps back over "y", so Backspace meets the emoji in the middle of the text and not at
  // its end.
  QTest::keyClick(&area_, Qt::Key_Left);
  QTest::keyClick(&area_, Qt::Key_Backspace);
  EXPECT_EQ(area_.real_text(), QStringLiteral("xy"));
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, SelectionEditsReachRealText) {
  area_.insertPlainText(QStringLiteral("first\nsecond"));
  QTest::keyClick(&area_, Qt::Key_Home);
  QTest::keyClick(&area_, Qt::Key_Backspace);  // joins the two lines
  EXPECT_EQ(area_.real_text(), QStringLiteral("firstsecond"));

  QTest::keyClick(&area_, Qt::Key_End);
  // Two steps with Shift held select "nd", so typing "#" turns "firstsecond" into "firstseco#".
  QTest::keyClick(&area_, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(&area_, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClicks(&area_, "#");  // replaces the selection
  EXPECT_EQ(area_.real_text(), QStringLiteral("firstseco#"));

  QTest::keyClick(&area_, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&area_, Qt::Key_Delete);
  EXPECT_EQ(area_.real_text(), QString());
  EXPECT_EQ(area_.toPlainText(), QString());
}

TEST_F(MaskedArea, InputMethodCommitLandsAtCursor) {
  area_.insertPlainText(QStringLiteral("ab\ncd"));
  QTest::keyClick(&area_, Qt::Key_Left);
  commit_input_method(QStringLiteral("中"));
  EXPECT_EQ(area_.real_text(), QStringLiteral("ab\nc中d"));
  // The committed character looks just like the masks around it, so comparing old and new document
  // cannot tell where it went. It must still be stored as real text, between "中" and "d".
  commit_input_method(QString(QChar(MASK_CHAR)));
  EXPECT_EQ(area_.real_text(), QStringLiteral("ab\nc中•d"));
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, CopyAndUndoHandOutOnlyMasks) {
  area_.set_real_text(QStringLiteral("secret=1"));
  EXPECT_TRUE(only_masks(area_));
  QTest::keyClick(&area_, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&area_, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString(8, MASK_CHAR));

  // End drops the selection left by Ctrl+A; otherwise "2" would replace the whole text.
  QTest::keyClick(&area_, Qt::Key_End);
  QTest::keyClicks(&area_, "2");
  QTest::keyClick(&area_, Qt::Key_Z, Qt::ControlModifier);
  // Undo is expected to do nothing: had it taken back the typed "2", the real text would be
  // "secret=1". The redo keys below must change nothing either.
  EXPECT_EQ(area_.real_text(), QStringLiteral("secret=12"));
  QTest::keyClick(&area_, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(&area_, Qt::Key_Y, Qt::ControlModifier);
  EXPECT_EQ(area_.real_text(), QStringLiteral("secret=12"));
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, CutThenPasteInsideMovesRealText) {
  area_.set_real_text(QStringLiteral("sid=1; tok=2"));
  // Positions 0 to 6 cover "sid=1;", so the cut leaves " tok=2" with its leading space.
  area_.select(0, 6);
  press(area_, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(area_.real_text(), QStringLiteral(" tok=2"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString(6, MASK_CHAR));
  // The other formats are searched too, since text() alone would miss real text carried in a
  // private one.
  EXPECT_TRUE(hides(*QGuiApplication::clipboard()->mimeData(), QStringLiteral("sid")));

  press(area_, Qt::Key_End);
  press(area_, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(area_.real_text(), QStringLiteral(" tok=2sid=1;"));
  // The cursor stays after the pasted text.
  QTest::keyClicks(&area_, "!");
  EXPECT_EQ(area_.real_text(), QStringLiteral(" tok=2sid=1;!"));
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, CopyThenPasteOfOwnMasksKeepsRealText) {
  area_.set_real_text(QStringLiteral("a=1\r\nb=2"));
  press(area_, Qt::Key_A, Qt::ControlModifier);
  press(area_, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("•••\n•••"));
  EXPECT_TRUE(hides(*QGuiApplication::clipboard()->mimeData(), QStringLiteral("a=1")));

  // Select all and paste the area's own masks over itself: nothing changes.
  press(area_, Qt::Key_A, Qt::ControlModifier);
  press(area_, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(area_.real_text(), QStringLiteral("a=1\r\nb=2"));
  // The first paste replaced the selection and left nothing selected, so this one adds a second
  // copy at the cursor.
  press(area_, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(area_.real_text(), QStringLiteral("a=1\r\nb=2a=1\r\nb=2"));
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, DragInsideMovesOrCopiesRealText) {
  area_.set_real_text(QStringLiteral("abc=123"));
  area_.select(0, 3);
  // The hook returns a new object that the caller owns, hence the unique_ptr, which must outlive
  // the drop.
  const std::unique_ptr<QMimeData> dragged(area_.createMimeDataFromSelection());
  EXPECT_EQ(dragged->text(), QString(3, MASK_CHAR));
  EXPECT_TRUE(hides(*dragged, QStringLiteral("abc")));
  // The drop position counts the text before the move: 7 is the end of "abc=123", and once "abc"
  // is taken out the insertion lands at 4, after "=123".
  EXPECT_TRUE(area_.drop(dragged.get(), 7, Qt::MoveAction));
  EXPECT_EQ(area_.real_text(), QStringLiteral("=123abc"));
  EXPECT_TRUE(only_masks(area_));
  // The cursor ends after the moved text, with nothing selected.
  EXPECT_FALSE(area_.textCursor().hasSelection());
  EXPECT_EQ(area_.textCursor().position(), 7);

  // Leftwards across a line, and a copy (Ctrl held) that keeps the original.
  area_.set_real_text(QStringLiteral("k=v\r\nxy"));
  // The CRLF is one document unit, so "xy" starts at 4 here although it starts at 5 in the real
  // text.
  area_.select(4, 6);
  const std::unique_ptr<QMimeData> line(area_.createMimeDataFromSelection());
  EXPECT_TRUE(area_.drop(line.get(), 1, Qt::MoveAction));
  EXPECT_EQ(area_.real_text(), QStringLiteral("kxy=v\r\n"));
  area_.select(0, 2);
  const std::unique_ptr<QMimeData> copied(area_.createMimeDataFromSelection());
  // Position 6 is just after the break: five masks and one break come before it.
  EXPECT_TRUE(area_.drop(copied.get(), 6, Qt::CopyAction));
  EXPECT_EQ(area_.real_text(), QStringLiteral("kxy=v\r\nkx"));
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, OutsideTextIsTakenAsGivenAndLoneMasksAreRefused) {
  area_.set_real_text(QStringLiteral("ab"));
  press(area_, Qt::Key_End);
  put_on_clipboard(QStringLiteral("x=1\r\ny=2\rz"));
  press(area_, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(area_.real_text(), QStringLiteral("abx=1\r\ny=2\rz"));
  // A lone CR breaks a line in the document as a CRLF does, while the real text keeps each as it
  // was pasted.
  EXPECT_EQ(area_.toPlainText(), QStringLiteral("•••••\n•••\n•"));

  QMimeData outside;
  outside.setText(QStringLiteral("k=v"));
  EXPECT_TRUE(area_.drop(&outside, 0, Qt::CopyAction));
  EXPECT_EQ(area_.real_text(), QStringLiteral("k=vabx=1\r\ny=2\rz"));

  // Masks that come back without their real text (through another program, or from another
  // copy of the connector) stand for nothing: pasting or dropping them changes nothing.
  const QString before = area_.real_text();
  put_on_clipboard(QStringLiteral("•••\n••"));
  // With everything selected, a paste that got through would wipe the real text, so the comparison
  // with `before` would show it.
  press(area_, Qt::Key_A, Qt::ControlModifier);
  press(area_, Qt::Key_V, Qt::ControlModifier);
  QMimeData masks;
  masks.setText(QString(4, MASK_CHAR));
  EXPECT_FALSE(area_.canInsertFromMimeData(&masks));
  EXPECT_FALSE(area_.drop(&masks, 0, Qt::CopyAction));
  EXPECT_EQ(area_.real_text(), before);
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, LargePasteStaysConsistent) {
  QString text;
  // Each line mixes a Chinese character, a surrogate pair and a break, so an offset that drifts
  // anywhere in the 2000 lines makes the texts differ.
  for (int i = 0; i < 2000; ++i) text += QStringLiteral("行%1=😀;\n").arg(i);
  area_.insertPlainText(text);
  EXPECT_EQ(area_.real_text(), text);
  EXPECT_TRUE(only_masks(area_));
}

}  // namespace
}  // namespace norta
