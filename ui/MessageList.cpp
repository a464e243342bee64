/*
 * Folds repeats of one error into a single row: Add keys each message by SameErrorKey, moves a
 * matching row to the front with its count raised, and keeps at most kRows rows.
 */
#include "ui/MessageList.h"

#include <QRegularExpression>
#include <algorithm>

namespace ui {

QString SameErrorKey(const QString& message) {
  static const QRegularExpression incident(QStringLiteral("障害番号 [0-9A-F]{8}"));
  // Every incident number gives way to the bare label, so the same failure with different numbers
  // shares one key.
  return QString(message).replace(incident, QStringLiteral("障害番号"));
}

void MessageList::Add(const QString& message, const QDateTime& at) {
  const QString key = SameErrorKey(message);
  const auto same = std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.key == key; });
  int count = 1;
  if (same != rows_.end()) {
    count = same->count + 1;
    rows_.erase(same);
  }
  rows_.push_front(Row{key, message, at, count});
  // Each call adds one row, so dropping the oldest is enough to stay within kRows.
  if (rows_.size() > kRows) rows_.pop_back();
}

QString MessageList::RowText(const Row& row) {
  QString text = row.last.toString(QStringLiteral("HH:mm:ss "));
  if (row.count > 1) text += QStringLiteral("同じエラー ×%1 ").arg(row.count);
  // What failed first, its incident number after it: the list is narrow.
  static const QRegularExpression incident(QStringLiteral("^(障害番号 [0-9A-F]{8}): "));
  QString message = QString(row.message).replace(QLatin1Char('\n'), QLatin1Char(' '));
  // A leading "障害番号 5F3A9C21: X" becomes "X [障害番号 5F3A9C21]".
  if (const QRegularExpressionMatch found = incident.match(message); found.hasMatch())
    message =
        message.mid(found.capturedLength()) + QStringLiteral(" [") + found.captured(1) + QLatin1Char(']');
  return text + message;
}

}  // namespace ui
