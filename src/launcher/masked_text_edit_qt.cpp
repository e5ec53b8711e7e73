#include "launcher/masked_text_edit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <utility>

namespace norta {
namespace {

// Clipboard or drag data of a masked area. Its text is the masks of the selection; the real
// text they stand for is kept here, in this process's memory, for a masked area that takes the
// data back. It is in no format of the data, so no other program can read it.
class HeldText : public QMimeData {
 public:
  HeldText(const MaskedTextEdit* source, std::u16string real)
      : source_(source), real_(std::move(real)) {}

  const MaskedTextEdit* source() const { return source_.data(); }
  const std::u16string& real() const { return real_; }

 private:
  QPointer<const MaskedTextEdit> source_;
  std::u16string real_;
};

const HeldText* held_text(const QMimeData* data) { return dynamic_cast<const HeldText*>(data); }

}  // namespace

namespace {

// What assistive technology reads of the area: a protected (password) text field with the area's
// accessible name and no text (the document holds only masks; a password field hands out none).
class MaskedTextAccessible final : public QAccessibleWidget {
 public:
  explicit MaskedTextAccessible(QWidget* widget)
      : QAccessibleWidget(widget, QAccessible::EditableText) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.passwordEdit = true;
    state.editable = true;
    state.multiLine = true;
    state.focusable = true;
    return state;
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return {};
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* masked_text_accessible(const QString&, QObject* object) {
  if (auto* area = dynamic_cast<MaskedTextEdit*>(object)) return new MaskedTextAccessible(area);
  return nullptr;
}

}  // namespace

MaskedTextEdit::MaskedTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
  static const bool factory_installed = [] {
    QAccessible::installFactory(masked_text_accessible);
    return true;
  }();
  (void)factory_installed;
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

void MaskedTextEdit::add_menu_action(QAction* action) { menu_actions_.append(action); }

void MaskedTextEdit::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu(event->pos());
  if (!menu_actions_.isEmpty()) {
    menu->addSeparator();
    menu->addActions(menu_actions_);
  }
  menu->exec(event->globalPos());
  delete menu;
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

void MaskedTextEdit::dropEvent(QDropEvent* event) {
  const HeldText* held = held_text(event->mimeData());
  const QTextCursor selection = textCursor();
  if (isReadOnly() || held == nullptr || held->source() != this ||
      event->dropAction() != Qt::MoveAction || !selection.hasSelection()) {
    QPlainTextEdit::dropEvent(event);
    return;
  }
  // A move inside the area. The toolkit would remove the selection and insert the data in one
  // edit block, reported afterwards as a single change that masks cannot place; both steps are
  // made here instead. The leave event ends the toolkit's drop marker and auto-scroll.
  QDragLeaveEvent leave;
  QPlainTextEdit::dragLeaveEvent(&leave);
  const QTextCursor target = cursorForPosition(event->position().toPoint());
  const int start = selection.selectionStart();
  const int end = selection.selectionEnd();
  const std::u16string moved =
      text_.real_range(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  replace_range(start, end, u"");
  // `target` has followed the removal.
  replace_range(target.position(), target.position(), moved);
  ensureCursorVisible();
  event->acceptProposedAction();
}

QMimeData* MaskedTextEdit::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  const auto start = static_cast<std::size_t>(cursor.selectionStart());
  const auto length = static_cast<std::size_t>(cursor.selectionEnd()) - start;
  const std::u16string_view shown = text_.shown();
  auto* held = new HeldText(this, text_.real_range(start, length));
  const std::u16string_view masks = shown.substr(std::min(start, shown.size()), length);
  held->setText(QString::fromUtf16(masks.data(), static_cast<qsizetype>(masks.size())));
  return held;
}

bool MaskedTextEdit::canInsertFromMimeData(const QMimeData* source) const {
  if (source == nullptr) return false;
  if (held_text(source) != nullptr) return true;
  if (!source->hasText()) return false;
  const QString text = source->text();
  return !text.isEmpty() && !holds_only_masks(text.toStdU16String());
}

void MaskedTextEdit::insertFromMimeData(const QMimeData* source) {
  if (isReadOnly() || !canInsertFromMimeData(source)) return;
  const QTextCursor cursor = textCursor();
  if (const HeldText* held = held_text(source)) {
    replace_range(cursor.selectionStart(), cursor.selectionEnd(), held->real());
  } else {
    replace_range(cursor.selectionStart(), cursor.selectionEnd(), source->text().toStdU16String());
  }
  ensureCursorVisible();
}

void MaskedTextEdit::replace_range(int start, int end, std::u16string_view real) {
  const std::u16string mask =
      text_.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start), real);
  QTextCursor cursor(document());
  cursor.setPosition(start);
  cursor.setPosition(end, QTextCursor::KeepAnchor);
  masking_ = true;
  cursor.insertText(QString::fromStdU16String(mask));
  masking_ = false;
  if (document_text() != text_.shown()) {
    // Only a lone surrogate at an end of the range changes a neighbour's mask; show all anew.
    const int position = cursor.position();
    masking_ = true;
    setPlainText(QString::fromStdU16String(text_.shown()));
    masking_ = false;
    cursor = QTextCursor(document());
    cursor.setPosition(std::min(position, static_cast<int>(text_.shown().size())));
  }
  setTextCursor(cursor);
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
