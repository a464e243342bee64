#pragma once

#include <QDateTime>
#include <QString>
#include <cstddef>
#include <deque>

namespace ui {

// Messages that differ only in their incident numbers are the same error: one failure the ward met again.
QString SameErrorKey(const QString& message);

// The window's list of failed requests and uploads, newest first: a few rows, each with the time its message
// last came and how many times it came. A message that comes again moves its row to the top and counts
// there, so that a database that is down, asked 200 times, is one row and not 200 (nor 200 boxes).
class MessageList {
 public:
  static constexpr std::size_t kRows = 5;

  struct Row {
    QString key;
    QString message;  // the newest of its kind, with its own incident number
    QDateTime last;
    int count = 0;
  };

  void Add(const QString& message, const QDateTime& at);
  const std::deque<Row>& Rows() const { return rows_; }
  // "10:15:03 同じエラー ×37 EDatabaseError: … [障害番号 5F3A9C21]" (without the count when it came once).
  static QString RowText(const Row& row);

 private:
  std::deque<Row> rows_;
};

}  // namespace ui
