#include "ui/OperatorMessageBoxes.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>
#include <QTextLayout>
#include <algorithm>

namespace ui {

namespace {

// Wide enough for most messages on one line, narrow enough that a long one reads as a paragraph.
constexpr int kMaxTextWidth = 440;
constexpr int kTextPixels = 13;
// Room the window manager takes beside a title for the window's icon and its close button; generous, since
// its title font is its own.
constexpr int kTitleBarRoom = 120;

QStringList LinesOf(const QString& paragraph, const QFont& font, int width) {
  QTextLayout layout(paragraph, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    QString text = paragraph.mid(line.textStart(), line.textLength());
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    lines.push_back(text);
  }
  layout.endLayout();
  return lines;
}

QFont TextFont(const QWidget& owner) {
  QFont font(owner.font().family());
  font.setPixelSize(kTextPixels);
  return font;
}

}  // namespace

QString EvenlyWrapped(const QString& text, const QFont& font, int maxWidth) {
  QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (QString& paragraph : paragraphs) {
    const qsizetype lineCount = LinesOf(paragraph, font, maxWidth).size();
    if (lineCount <= 1) continue;
    // The narrowest width that still needs no more lines spreads the text evenly over them.
    int narrow = 1;
    int wide = maxWidth;
    while (narrow < wide) {
      const int middle = (narrow + wide) / 2;
      if (LinesOf(paragraph, font, middle).size() <= lineCount)
        wide = middle;
      else
        narrow = middle + 1;
    }
    paragraph = LinesOf(paragraph, font, wide).join(QLatin1Char('\n'));
  }
  return paragraphs.join(QLatin1Char('\n'));
}

QIcon ProgramIcon() {
  QPixmap picture(64, 64);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QColor blue(0x1f, 0x5f, 0xa8);
  painter.setBrush(blue);
  painter.drawRoundedRect(QRectF(4, 14, 56, 40), 6, 6);
  painter.drawRoundedRect(QRectF(22, 8, 20, 10), 3, 3);
  painter.setBrush(Qt::white);
  painter.drawEllipse(QPointF(32, 34), 13, 13);
  painter.setBrush(blue);
  painter.drawEllipse(QPointF(32, 34), 9, 9);
  painter.setBrush(Qt::white);
  painter.drawRect(QRectF(29, 27, 6, 14));
  painter.drawRect(QRectF(25, 31, 14, 6));
  painter.setBrush(QColor(0xff, 0xd2, 0x4a));
  painter.drawEllipse(QPointF(51, 21), 3, 3);
  painter.end();
  return QIcon(picture);
}

OperatorMessageBox::OperatorMessageBox(QMessageBox::Icon icon, const QString& title, const QString& message,
                                       MessageKind kind, QWidget& owner)
    : QMessageBox(icon, title, QString(), QMessageBox::Ok, &owner), message_(message), kind_(kind) {
  setFont(TextFont(owner));
  setWindowIcon(owner.windowIcon());
  // Messages carry what clients sent (file names): shown as written, never read as markup.
  setTextFormat(Qt::PlainText);
  setText(EvenlyWrapped(message, font(), kMaxTextWidth));
  // Wide enough for the whole title, whatever width the box would choose for its text: the layout holds the
  // room, since the box works out its size again whenever it sees fit.
  QFont titleFont = font();
  titleFont.setBold(true);
  if (auto* grid = qobject_cast<QGridLayout*>(layout()))
    grid->addItem(new QSpacerItem(QFontMetrics(titleFont).horizontalAdvance(title) + kTitleBarRoom, 0,
                                  QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  setAttribute(Qt::WA_DeleteOnClose);
  // Nothing waits for the operator: not the request that reported, nor the rest of start-up.
  setWindowModality(Qt::NonModal);
}

void OperatorMessageBox::Repeated() {
  ++count_;
  setText(
      EvenlyWrapped(message_ + QStringLiteral("\n\n同じメッセージ ×%1").arg(count_), font(), kMaxTextWidth));
}

void OperatorMessageBox::showEvent(QShowEvent* event) {
  // The message box sizes itself here, allowing only a little room for the title.
  QMessageBox::showEvent(event);
  if (event->spontaneous()) return;
  QFont titleFont = font();
  titleFont.setBold(true);
  const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(windowTitle()) + kTitleBarRoom;
  if (width() < titleWidth) setFixedWidth(titleWidth);
  // The place is that of the box's inside: its frame, which the window manager adds, is not known yet.
  if (place_) {
    placed_ = place_(size());
    setGeometry(QRect(placed_, size()));
  }
}

OperatorMessageBoxes::OperatorMessageBoxes(QWidget& owner, int keptInSight)
    : owner_(owner), keptInSight_(keptInSight) {}

void OperatorMessageBoxes::Show(QMessageBox::Icon icon, const QString& title, const QString& message,
                                MessageKind kind) {
  for (const auto* list : {&heldBack_, &opened_})
    for (const QPointer<OperatorMessageBox>& shown : *list)
      if (shown && (shown->isVisible() || list == &heldBack_) && shown->Kind() == kind &&
          shown->icon() == icon && shown->windowTitle() == title && shown->Message() == message) {
        shown->Repeated();
        return;
      }
  auto* box = new OperatorMessageBox(icon, title, message, kind, owner_);
  box->SetPlacement([this](QSize size) { return NextPlace(size); });
  if (ownerShown_)
    Open(box);
  else
    heldBack_.emplace_back(box);
}

void OperatorMessageBoxes::OwnerShown() {
  ownerShown_ = true;
  for (const QPointer<OperatorMessageBox>& box : heldBack_)
    if (box) Open(box);
  heldBack_.clear();
}

void OperatorMessageBoxes::Open(OperatorMessageBox* box) {
  std::erase_if(opened_, [](const QPointer<OperatorMessageBox>& opened) { return opened.isNull(); });
  box->show();
  opened_.emplace_back(box);
  box->raise();
  box->activateWindow();
}

void OperatorMessageBoxes::Close(MessageKind kind) {
  for (const auto* list : {&heldBack_, &opened_})
    for (const QPointer<OperatorMessageBox>& box : *list)
      if (box && box->Kind() == kind) box->close();
}

void OperatorMessageBoxes::CloseAll() {
  Close(MessageKind::StartFailure);
  Close(MessageKind::Other);
}

// Where a box's inside goes: over the window, in the middle across and below the part kept in sight, when no
// other box is open; otherwise one step right and down from the last box still open, starting a new column at
// the height of the first when the screen ends below.
// Places are those of the insides, since a new box's frame is not known before it is on the screen; the
// frames are taken to be as wide as the window's own. A box's place is the one it was given, not the one it
// is reported at, which the window manager may change while it puts the box on the screen.
QPoint OperatorMessageBoxes::NextPlace(QSize boxSize) const {
  const QRect window = owner_.geometry();
  const QRect windowFrame = owner_.frameGeometry();
  const QMargins frame(window.left() - windowFrame.left(), window.top() - windowFrame.top(),
                       windowFrame.right() - window.right(), windowFrame.bottom() - window.bottom());
  const QScreen* screen = owner_.screen() ? owner_.screen() : QGuiApplication::primaryScreen();
  const QRect room = (screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800)) - frame;

  const OperatorMessageBox* last = nullptr;
  for (const QPointer<OperatorMessageBox>& box : opened_)
    if (box && box->isVisible()) last = box;
  const QPoint first(window.center().x() - boxSize.width() / 2, window.top() + keptInSight_ + frame.top());
  QPoint place = first;
  if (last) {
    place = last->Placed() + QPoint(kCascadeStep, kCascadeStep);
    if (place.y() + boxSize.height() > room.bottom() + 1) place.setY(std::max(room.top(), first.y()));
    if (place.x() + boxSize.width() > room.right() + 1) place.setX(room.left());
  }
  place.setX(std::clamp(place.x(), room.left(), std::max(room.left(), room.right() + 1 - boxSize.width())));
  place.setY(std::clamp(place.y(), room.top(), std::max(room.top(), room.bottom() + 1 - boxSize.height())));
  return place;
}

}  // namespace ui
