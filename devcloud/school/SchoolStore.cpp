#include "SchoolStore.h"

#include "SchoolLog.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

int reportId(const QJsonObject& report)
{
    return report.value(QStringLiteral("id")).toInt();
}

QByteArray journalLine(const QJsonObject& report)
{
    return QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

SchoolStore::SchoolStore(const QString& filePath, const QString& reportsPath)
    : m_filePath(filePath), m_reportsPath(reportsPath)
{
}

bool SchoolStore::load(QString* error)
{
    QMutexLocker lock(&m_mutex);
    m_data = SchoolData();
    m_savedState.clear();
    m_journaledReportId = 0;
    m_journalLines = 0;
    QFile file(m_filePath);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1").arg(m_filePath);
            return false;
        }
        const QByteArray bytes = file.readAll();
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            *error = QStringLiteral("%1 is not a school state; remove it to start afresh").arg(m_filePath);
            return false;
        }
        m_data = SchoolData::fromJson(document.object());
        m_savedState = bytes;
    }
    // State files of earlier versions held the reports; they move to the journal below.
    const bool reportsInState = !m_data.reports.isEmpty();

    QFile journal(m_reportsPath);
    bool tornLine = false; // a line cut short would swallow the next one appended
    if (journal.open(QIODevice::ReadOnly)) {
        while (!journal.atEnd()) {
            const QByteArray line = journal.readLine();
            ++m_journalLines;
            tornLine = !line.endsWith('\n');
            const QJsonDocument document = QJsonDocument::fromJson(line);
            const int id = reportId(document.object());
            if (!document.isObject() || id <= 0 || id >= SchoolData::maxId)
                continue;
            m_data.reports.append(document.object());
            m_journaledReportId = qMax(m_journaledReportId, id);
            m_data.nextReportId = qMax(m_data.nextReportId, id + 1);
        }
        if (m_data.reports.size() > SchoolData::maxReports)
            m_data.reports.remove(0, m_data.reports.size() - SchoolData::maxReports);
    }
    if ((reportsInState || tornLine) && !(rewriteJournalLocked() && saveStateLocked())) {
        *error = QStringLiteral("cannot move the reports of %1 to %2").arg(m_filePath, m_reportsPath);
        return false;
    }
    return true;
}

bool SchoolStore::save(QString* error)
{
    QMutexLocker lock(&m_mutex);
    return saveLocked(error);
}

bool SchoolStore::saveLocked(QString* error)
{
    // The journal first: a report must not be lost when the state file is written and the journal not.
    if (appendReportsLocked() && saveStateLocked())
        return true;
    const QString message = QStringLiteral("cannot write %1 or %2").arg(m_filePath, m_reportsPath);
    qCWarning(lcSchool).noquote() << message;
    if (error)
        *error = message;
    return false;
}

bool SchoolStore::saveStateLocked()
{
    const QByteArray bytes = QJsonDocument(m_data.toJson()).toJson(QJsonDocument::Indented);
    if (bytes == m_savedState)
        return true;
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnly) || file.write(bytes) != bytes.size() ||
        !file.commit())
        return false;
    m_savedState = bytes;
    return true;
}

bool SchoolStore::appendReportsLocked()
{
    // Reports carry rising ids, so the ones not journaled yet are at the end.
    int first = m_data.reports.size();
    while (first > 0 && reportId(m_data.reports.at(first - 1)) > m_journaledReportId)
        --first;
    if (first == m_data.reports.size())
        return true;
    if (m_journalLines + (m_data.reports.size() - first) > 2 * SchoolData::maxReports)
        return rewriteJournalLocked();
    QByteArray lines;
    for (int i = first; i < m_data.reports.size(); ++i)
        lines += journalLine(m_data.reports.at(i));
    QFile journal(m_reportsPath);
    const bool existed = journal.exists();
    if (!journal.open(QIODevice::WriteOnly | QIODevice::Append) || (!existed && !journal.setPermissions(kOwnerOnly)) ||
        journal.write(lines) != lines.size() || !journal.flush())
        return false;
    m_journalLines += m_data.reports.size() - first;
    m_journaledReportId = reportId(m_data.reports.last());
    return true;
}

bool SchoolStore::rewriteJournalLocked()
{
    QByteArray lines;
    for (const QJsonObject& report : qAsConst(m_data.reports))
        lines += journalLine(report);
    QSaveFile journal(m_reportsPath);
    if (!journal.open(QIODevice::WriteOnly) || !journal.setPermissions(kOwnerOnly) ||
        journal.write(lines) != lines.size() || !journal.commit())
        return false;
    m_journalLines = m_data.reports.size();
    m_journaledReportId = m_data.reports.isEmpty() ? 0 : reportId(m_data.reports.last());
    return true;
}
