#pragma once

#include "KLChatInfo.h"

#include <QAbstractListModel>
#include <QVector>

// The lines of one class's chat in arrival order, one row per line: the last kMaxLines of them, so a
// flood neither grows the program nor the work of laying the list out. Rows are handed out as a
// QVariant holding a copy of the KLChatInfo for Qt::UserRole and Qt::EditRole only; the delegate
// paints them. Main thread only.
class KLChatModel : public QAbstractListModel
{
    Q_OBJECT
public:
    // Lines kept: a push beyond them drops the oldest line.
    static constexpr int kMaxLines = 500;

    explicit KLChatModel(QObject* parent = nullptr);

    // Appends one line; attached views lay it out at once (row-insertion notice). The oldest line
    // leaves first when kMaxLines are kept (row-removal notice).
    void push(const KLChatInfo& info);
    void clear();
    // Every row is to be repainted; the rows themselves do not change.
    void update();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // A number that names the line of index for as long as this model lives (rows move up as old lines
    // leave; the number stays): what the delegate keeps its measures under. 0 for an index that is not
    // a line of a KLChatModel.
    static quint64 serialOf(const QModelIndex& index);

private:
    QVector<KLChatInfo> m_lines;
    QVector<quint64> m_serials; // one per line, ascending
    quint64 m_nextSerial = 1;
};
