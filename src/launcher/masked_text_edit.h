// A multi-line text entry that never shows, holds or hands out the text typed into it.
//
// Its document only ever holds mask characters (see masked_text.h); the real text lives in a
// member. Copy, drag, accessibility and screenshots therefore see only masks. Undo is off, since
// the undo stack would keep the characters as typed. Lives on the window's thread.
//
//   MaskedTextEdit area;
//   area.set_real_text(QStringLiteral("a=1"));
//   QString cookie = area.real_text();  // area.toPlainText() is "•••"
#pragma once

#include <QPlainTextEdit>
#include <QSize>
#include <QString>

#include "launcher/masked_text.h"

namespace norta {

class MaskedTextEdit : public QPlainTextEdit {
 public:
  explicit MaskedTextEdit(QWidget* parent = nullptr);

  QString real_text() const;
  // Replaces the whole text, showing it masked.
  void set_real_text(const QString& text);

  // The size the area asks for; it takes less when its window is narrower.
  void set_preferred_size(QSize size);
  QSize sizeHint() const override;

 protected:
  void inputMethodEvent(QInputMethodEvent* event) override;

 private:
  void on_contents_change(int pos, int removed, int added);
  // The document's text with line breaks as '\n'.
  std::u16string document_text() const;

  MaskedText text_;
  QSize preferred_size_;
  bool masking_ = false;       // our own overwrite is under way
  bool input_method_ = false;  // an input-method event is being applied
};

}  // namespace norta
