// The Qt launcher window (norta_hikoon_connector_windows.h): the Linux view over Launcher.
#include "launcher/norta_hikoon_connector_windows.h"

#include <QAction>
#include <QCloseEvent>
#include <QFont>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <utility>

#include "launcher/masked_text_edit.h"

namespace norta {
namespace {

constexpr int WINDOW_WIDTH = 540;
constexpr int WINDOW_HEIGHT = 360;
constexpr int ROW_SPACE = 14;     // above and below the heading and the button
constexpr int AREA_MARGIN = 18;   // left and right of the cookie area
constexpr int AREA_COLUMNS = 62;  // in characters of the default font
constexpr int AREA_LINES = 11;

// "Microsoft YaHei" where installed, else a CJK font that is, so the Chinese texts render.
QFont ui_font(int point_size, bool bold) {
  QFont font;
  font.setFamilies({QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Source Han Sans SC"), QStringLiteral("WenQuanYi Micro Hei"),
                    QStringLiteral("PingFang SC")});
  font.setPointSize(point_size);
  font.setBold(bold);
  return font;
}

QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Adds `widget` centred on its own row, at its size hint.
void add_centred(QVBoxLayout* column, QWidget* widget, int side_margin = 0) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(side_margin, 0, side_margin, 0);
  row->addWidget(widget, 0, Qt::AlignHCenter);
  column->addLayout(row);
}

}  // namespace

ConnectorApp::ConnectorApp(Settings settings, CookieFileLocation location, QWidget* parent)
    : QWidget(parent), launcher_(std::move(settings), std::move(location)) {
  setWindowTitle(QStringLiteral("Norta Hikoon 连接器"));
  resize(WINDOW_WIDTH, WINDOW_HEIGHT);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The window keeps its size even where the default font makes the rows wider.
  column->setSizeConstraint(QLayout::SetNoConstraint);

  auto* heading = new QLabel(QStringLiteral("Hikoon Cookie（仅保存于当前 Windows 用户）"), this);
  heading->setObjectName(QStringLiteral("heading"));
  heading->setFont(ui_font(13, true));
  column->addSpacing(ROW_SPACE);
  add_centred(column, heading);
  column->addSpacing(ROW_SPACE);

  area_ = new MaskedTextEdit(this);
  area_->setObjectName(QStringLiteral("cookieArea"));
  area_->setAccessibleName(QStringLiteral("Hikoon Cookie"));
  const QFontMetrics metrics(area_->font());
  const int frame = 2 * area_->frameWidth();
  const int document_margin = 2 * static_cast<int>(area_->document()->documentMargin());
  // A window narrower than the area and its margins squeezes the area, not the margins.
  area_->set_preferred_size(
      QSize(AREA_COLUMNS * metrics.horizontalAdvance(QLatin1Char('0')) + frame + document_margin,
            AREA_LINES * metrics.lineSpacing() + frame + document_margin));
  add_centred(column, area_, AREA_MARGIN);
  if (auto text = launcher_.initial_text()) area_->set_real_text(qt_text(*text));
  auto* clear = new QAction(qt_text(CLEAR_SAVED_COOKIE), this);
  clear->setObjectName(QStringLiteral("clearSavedCookie"));
  connect(clear, &QAction::triggered, this, [this] { on_clear_saved_cookie(); });
  area_->add_menu_action(clear);

  auto* button = new QPushButton(QStringLiteral("保存并启动连接器"), this);
  button->setObjectName(QStringLiteral("startButton"));
  button->setFont(ui_font(11, true));
  column->addSpacing(ROW_SPACE);
  add_centred(column, button);
  column->addSpacing(ROW_SPACE);

  status_ = new QLabel(qt_text(launcher_.initial_status()), this);
  status_->setObjectName(QStringLiteral("statusLabel"));
  status_->setFont(ui_font(10, false));
  // A long failure text wraps instead of being cut off at the window's edges. Centred between
  // two stretches rather than by alignment: an aligned row asks a wrapping label for its height
  // at the row's full width but then gives it only its preferred width, cutting off the second
  // line of a text that would fit on one line at full width.
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignHCenter);
  auto* status_row = new QHBoxLayout;
  status_row->addStretch(1);
  status_row->addWidget(status_);
  status_row->addStretch(1);
  column->addLayout(status_row);
  column->addStretch(1);

  connect(button, &QPushButton::clicked, this, [this] { on_start(); });
}

void ConnectorApp::closeEvent(QCloseEvent* event) {
  if (launcher_.saving_drafts()) {
    const auto answer =
        QMessageBox::question(this, windowTitle(), qt_text(CONFIRM_CLOSE_WHILE_SAVING),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
      event->ignore();
      return;
    }
    launcher_.end_drafts();
  }
  event->accept();
}

void ConnectorApp::on_clear_saved_cookie() {
  const auto answer = QMessageBox::question(this, windowTitle(), qt_text(CONFIRM_CLEAR_COOKIE),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  const std::string status = launcher_.clear_saved_cookie();
  if (status == STATUS_COOKIE_CLEARED) area_->set_real_text(QString());
  status_->setText(qt_text(status));
}

void ConnectorApp::on_start() {
  StartResult result = launcher_.start(area_->real_text().toStdString());
  const unsigned press = ++presses_;
  status_->setText(qt_text(result.status));
  if (launcher_.started() && !watching_refusals_) {
    // Once the service runs, a connection it refuses as another user's shows in the status line.
    watching_refusals_ = true;
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, [this] {
      if (auto refused = launcher_.new_refusal_status()) status_->setText(qt_text(*refused));
    });
    watch->start(1000);
  }
  if (!result.port_check) return;

  // The watcher belongs to the window: if the window goes first, the answer goes nowhere.
  auto* watcher = new QFutureWatcher<std::string>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, press] {
    if (press == presses_) status_->setText(qt_text(watcher->result()));
    --checks_running_;
    watcher->deleteLater();
  });
  ++checks_running_;
  watcher->setFuture(QtConcurrent::run(std::move(result.port_check)));
}

}  // namespace norta
