// A multi-line text entry that never shows, holds or hands out the text typed into it.
//
// Its document only ever holds mask characters (see masked_text.h); the real text lives in a
// member. Screenshots therefore see only masks; accessibility sees a password field
// (QAccessible::EditableText with the passwordEdit state) that hands out no text.
//
// Copy, cut and drag hand out the masks of the selection as their text, so nothing outside the
// process ever sees the real text. A masked area of this process that takes them back (a paste
// after a cut, a drop after a drag, a move inside the area) gets the real text they stand for,
// which is kept in memory with the clipboard or drag data and never put into it. Text that holds
// nothing but masks and line breaks from anywhere else is refused, since it stands for nothing
// real. Pasted or dropped text keeps its line breaks as they came ("\r\n" stays "\r\n").
//
// Undo is off, since the undo stack would keep the characters as typed. Lives on the window's
// thread.
//
//   MaskedTextEdit area;
//   area.set_real_text(QStringLiteral("a=1"));
//   QString cookie = area.real_text();  // area.toPlainText() is "•••"
#pragma once

#include <QList>
#include <QPlainTextEdit>
#include <QSize>
#include <QString>
#include <string_view>

#include "launcher/masked_text.h"

class QAction;
class QContextMenuEvent;
class QMimeData;

namespace norta {

class MaskedTextEdit : public QPlainTextEdit {
 public:
  explicit MaskedTextEdit(QWidget* parent = nullptr);

  QString real_text() const;
  // Replaces the whole text, showing it masked; line breaks are kept as given.
  void set_real_text(const QString& text);

  // Adds `action` below the standard entries of the area's context menu (the area does not own it).
  void add_menu_action(QAction* action);

  // The size the area asks for; it takes less when its window is narrower.
  void set_preferred_size(QSize size);
  QSize sizeHint() const override;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  QMimeData* createMimeDataFromSelection() const override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;

 private:
  void on_contents_change(int pos, int removed, int added);
  // Replaces the document units [start, end) by the masks of `real` and puts the cursor after
  // them.
  void replace_range(int start, int end, std::u16string_view real);
  // The document's text with line breaks as '\n'.
  std::u16string document_text() const;

  MaskedText text_;
  QList<QAction*> menu_actions_;
  QSize preferred_size_;
  bool masking_ = false;       // our own edit of the document is under way
  bool input_method_ = false;  // an input-method event is being applied
};

}  // namespace norta
