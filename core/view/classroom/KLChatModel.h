#pragma once

#include "KLChatInfo.h"

#include <QAbstractListModel>
#include <QVector>

// The lines of one class's chat in arrival order, one row per line. Rows are handed out as a
// QVariant holding a copy of the KLChatInfo for Qt::UserRole and Qt::EditRole only; the delegate
// paints them. Main thread only.
class KLChatModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit KLChatModel(QObject* parent = nullptr);

    // Appends one line; attached views lay it out at once (row-insertion notice).
    void push(const KLChatInfo& info);
    void clear();
    // Every row is to be repainted; the rows themselves do not change.
    void update();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QVector<KLChatInfo> m_lines;
};
