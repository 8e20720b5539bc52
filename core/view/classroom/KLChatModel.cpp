#include "KLChatModel.h"

KLChatModel::KLChatModel(QObject* parent) : QAbstractListModel(parent)
{
    KLChatInfo::registerMetaType();
}

void KLChatModel::push(const KLChatInfo& info)
{
    const int row = m_lines.size();
    beginInsertRows(QModelIndex(), row, row);
    m_lines.append(info);
    endInsertRows();
}

void KLChatModel::clear()
{
    beginResetModel();
    m_lines.clear();
    endResetModel();
}

void KLChatModel::update()
{
    if (m_lines.isEmpty())
        return;
    emit dataChanged(index(0), index(m_lines.size() - 1));
}

int KLChatModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_lines.size();
}

QVariant KLChatModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_lines.size())
        return QVariant();
    if (role != Qt::UserRole && role != Qt::EditRole)
        return QVariant();
    return QVariant::fromValue(m_lines.at(index.row()));
}
