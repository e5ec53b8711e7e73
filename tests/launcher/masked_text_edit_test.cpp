#include "launcher/masked_text_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QTest>
#include <QTextCursor>
#include <ostream>

#include "launcher/masked_text.h"

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace norta {
namespace {

// The document holds nothing but masks and line breaks.
::testing::AssertionResult only_masks(const MaskedTextEdit& area) {
  const QString shown = area.document()->toRawText();
  for (qsizetype i = 0; i < shown.size(); ++i) {
    const char16_t unit = shown[i].unicode();
    if (unit != MASK_CHAR && unit != MASK_HIGH_SURROGATE && unit != MASK_LOW_SURROGATE &&
        unit != u'\u2029' && unit != u'\u2028') {
      return ::testing::AssertionFailure() << "clear unit at " << i << " in the document";
    }
  }
  return ::testing::AssertionSuccess();
}

class MaskedArea : public ::testing::Test {
 protected:
  void SetUp() override {
    area_.show();
    area_.setFocus();
  }
  void commit_input_method(const QString& text) {
    QInputMethodEvent preedit(QStringLiteral("zhong"), {});
    QApplication::sendEvent(&area_, &preedit);
    EXPECT_TRUE(only_masks(area_));
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(&area_, &commit);
  }
  MaskedTextEdit area_;
};

TEST_F(MaskedArea, TypingAndReturnKeepRealTextOutOfDocument) {
  QTest::keyClicks(&area_, "sid=abc; token=x");
  QTest::keyClick(&area_, Qt::Key_Return);
  QTest::keyClicks(&area_, "line2");
  EXPECT_EQ(area_.real_text(), QStringLiteral("sid=abc; token=x\nline2"));
  EXPECT_EQ(area_.toPlainText(), QString(16, QChar(MASK_CHAR)) + "\n" + QString(5, MASK_CHAR));
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, PasteOfCjkEmojiAndCrlfIsMaskedWhole) {
  QTest::keyClicks(&area_, "ab");
  QTest::keyClick(&area_, Qt::Key_Left);
  area_.insertPlainText(QStringLiteral("中文\r\n值😀"));
  EXPECT_EQ(area_.real_text(), QStringLiteral("a中文\n值😀b"));
  EXPECT_TRUE(only_masks(area_));
  // The cursor stays after the pasted text.
  QTest::keyClicks(&area_, "Z");
  EXPECT_EQ(area_.real_text(), QStringLiteral("a中文\n值😀Zb"));
}

TEST_F(MaskedArea, BackspaceRemovesEmojiWhole) {
  area_.insertPlainText(QStringLiteral("x😀"));
  QTest::keyClick(&area_, Qt::Key_Backspace);
  EXPECT_EQ(area_.real_text(), QStringLiteral("x"));
  area_.insertPlainText(QStringLiteral("😀y"));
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

  QTest::keyClick(&area_, Qt::Key_End);
  QTest::keyClicks(&area_, "2");
  QTest::keyClick(&area_, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(area_.real_text(), QStringLiteral("secret=12"));
  EXPECT_TRUE(only_masks(area_));
}

TEST_F(MaskedArea, LargePasteStaysConsistent) {
  QString text;
  for (int i = 0; i < 2000; ++i) text += QStringLiteral("行%1=😀;\n").arg(i);
  area_.insertPlainText(text);
  EXPECT_EQ(area_.real_text(), text);
  EXPECT_TRUE(only_masks(area_));
}

}  // namespace
}  // namespace norta
