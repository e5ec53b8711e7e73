#include "launcher/masked_text_edit.h"

#include <QInputMethodEvent>
#include <QTextCursor>
#include <QTextDocument>

namespace norta {

MaskedTextEdit::MaskedTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setUndoRedoEnabled(false);
  setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                      Qt::ImhNoAutoUppercase);
  connect(document(), &QTextDocument::contentsChange, this,
          [this](int pos, int removed, int added) { on_contents_change(pos, removed, added); });
}

QString MaskedTextEdit::real_text() const { return QString::fromStdU16String(text_.real()); }

void MaskedTextEdit::set_real_text(const QString& text) {
  text_.assign(text.toStdU16String());
  masking_ = true;
  setPlainText(QString::fromStdU16String(text_.shown()));
  masking_ = false;
}

void MaskedTextEdit::set_preferred_size(QSize size) {
  preferred_size_ = size;
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
  updateGeometry();
}

QSize MaskedTextEdit::sizeHint() const {
  return preferred_size_.isValid() ? preferred_size_ : QPlainTextEdit::sizeHint();
}

void MaskedTextEdit::inputMethodEvent(QInputMethodEvent* event) {
  input_method_ = true;
  QPlainTextEdit::inputMethodEvent(event);
  input_method_ = false;
}

std::u16string MaskedTextEdit::document_text() const {
  std::u16string text = document()->toRawText().toStdU16String();
  for (char16_t& unit : text) {
    if (unit == u'\u2029') unit = u'\n';
  }
  return text;
}

void MaskedTextEdit::on_contents_change(int pos, int removed, int added) {
  if (masking_ || pos < 0 || removed < 0 || added < 0) return;
  const std::optional<std::size_t> cursor =
      input_method_ ? std::optional<std::size_t>(textCursor().position()) : std::nullopt;
  const auto patch =
      text_.apply(document_text(),
                  TextChange{static_cast<std::size_t>(pos), static_cast<std::size_t>(removed),
                             static_cast<std::size_t>(added)},
                  cursor);
  if (!patch) return;

  // The mask has the same length as what it covers, so the user's cursor and selection are put
  // back where they were.
  const QTextCursor user = textCursor();
  const int anchor = user.anchor();
  const int position = user.position();
  masking_ = true;
  QTextCursor overwrite(document());
  overwrite.setPosition(static_cast<int>(patch->pos));
  overwrite.setPosition(static_cast<int>(patch->pos + patch->mask.size()), QTextCursor::KeepAnchor);
  overwrite.insertText(QString::fromStdU16String(patch->mask));
  masking_ = false;
  QTextCursor restored(document());
  restored.setPosition(anchor);
  restored.setPosition(position, QTextCursor::KeepAnchor);
  setTextCursor(restored);
}

}  // namespace norta
