#pragma once

#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <vector>

class QShowEvent;

namespace ui {

// What a box reports, so that boxes whose cause has gone away can be closed.
enum class MessageKind { StartFailure, Other };

// One message for the operator: its text wrapped into even lines, its title wide enough to be read whole,
// and placed where its owner tells it just before it first appears.
class OperatorMessageBox : public QMessageBox {
  Q_OBJECT

 public:
  OperatorMessageBox(QMessageBox::Icon icon, const QString& title, const QString& message, MessageKind kind,
                     QWidget& owner);

  // The message as it was given, before it was wrapped into lines.
  const QString& Message() const { return message_; }
  MessageKind Kind() const { return kind_; }
  // The same message came again while this box is open: it says how many times, instead of another box.
  void Repeated();
  int Count() const { return count_; }
  void SetPlacement(std::function<QPoint(QSize)> place) { place_ = std::move(place); }
  // Where the placement put the box's inside.
  QPoint Placed() const { return placed_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString message_;
  MessageKind kind_;
  int count_ = 1;
  std::function<QPoint(QSize)> place_;
  QPoint placed_;
};

// The message boxes of a window, made so that the operator sees each of them. None is shown before the window
// is on the screen, where it would open behind it; each opens over the window, offset from the box opened
// before it, so that many boxes look like many. They are owned by the window and never waited for.
class OperatorMessageBoxes {
 public:
  static constexpr int kCascadeStep = 28;

  // Boxes leave the top `keptInSight` pixels of the window uncovered, where what the operator needs beside a
  // message is shown (the settings).
  OperatorMessageBoxes(QWidget& owner, int keptInSight);

  // A message that an open box (or one held back) already shows is counted in that box instead.
  void Show(QMessageBox::Icon icon, const QString& title, const QString& message, MessageKind kind);
  // The window is on the screen: the boxes raised before are shown now, in their order.
  void OwnerShown();
  void Close(MessageKind kind);
  void CloseAll();

 private:
  void Open(OperatorMessageBox* box);
  QPoint NextPlace(QSize boxSize) const;

  QWidget& owner_;
  const int keptInSight_;
  bool ownerShown_ = false;
  std::vector<QPointer<OperatorMessageBox>> heldBack_;
  std::vector<QPointer<OperatorMessageBox>> opened_;  // in the order they were shown
};

// Breaks `text` into lines no wider than `maxWidth` pixels in `font`: each paragraph into as few lines as
// that allows, made as even as possible, so that a last line never holds a lone syllable.
QString EvenlyWrapped(const QString& text, const QFont& font, int maxWidth);

// The program's picture (a camera with a cross), as the installed desktop icon shows it.
QIcon ProgramIcon();

}  // namespace ui
