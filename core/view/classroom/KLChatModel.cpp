/*
 * Keeps chat lines and, alongside them, a serial per line from an increasing counter starting at
 * 1. push trims the oldest rows before appending, each step inside the matching begin/end notices
 * so attached views stay in step. serialOf reads a line's serial for the delegate's size cache.
 */
#include "KLChatModel.h"

KLChatModel::KLChatModel(QObject* parent) : QAbstractListModel(parent)
{
    // Registering here ensures the type is known before any view asks for data.
    KLChatInfo::registerMetaType();
}

void KLChatModel::push(const KLChatInfo& info)
{
    if (m_lines.size() >= kMaxLines) {
        // Normally 1: at 500 kept lines one line is removed, the new one is added, and the count
        // stays 500.
        const int excess = m_lines.size() - kMaxLines + 1;
        beginRemoveRows(QModelIndex(), 0, excess - 1);
        m_lines.remove(0, excess);
        m_serials.remove(0, excess);
        endRemoveRows();
    }
    const int row = m_lines.size();
    beginInsertRows(QModelIndex(), row, row);
    m_lines.append(info);
    // Serials are never reused, and clear() does not reset the counter, so a cached size can never
    // be matched to a different line.
    m_serials.append(m_nextSerial++);
    endInsertRows();
}

void KLChatModel::clear()
{
    beginResetModel();
    m_lines.clear();
    m_serials.clear();
    endResetModel();
}

void KLChatModel::update()
{
    if (m_lines.isEmpty())
        return;
    // With no rows, index(0) would be invalid, which is why the empty case returns above.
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
    // Other roles, including Qt::DisplayRole, give an empty QVariant; the delegate reads
    // Qt::UserRole.
    if (role != Qt::UserRole && role != Qt::EditRole)
        return QVariant();
    return QVariant::fromValue(m_lines.at(index.row()));
}

quint64 KLChatModel::serialOf(const QModelIndex& index)
{
    const auto* model = qobject_cast<const KLChatModel*>(index.model());
    // qobject_cast returns null for any other model type, which yields 0, the value no line ever
    // holds.
    if (model == nullptr || index.row() < 0 || index.row() >= model->m_serials.size())
        return 0;
    return model->m_serials.at(index.row());
}
