#include "SchoolStore.h"

#include "SchoolLog.h"

#include "NamedFileReader.h"
#include "NamedFileWriter.h"

#include <QJsonDocument>

namespace {

// What devcloud writes stays far below these: the state holds one week and the accounts, the journal at
// most twice maxReports lines, each a report of at most the API's body limit.
constexpr qint64 kMaxStateBytes = 32 * 1024 * 1024;
constexpr qint64 kMaxJournalBytes = 128 * 1024 * 1024;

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
    // A FIFO, a device or a link at either name is refused without waiting on it (the reader logs why) and
    // counts as no file: the first save puts devcloud's own file in its place.
    const NamedFileReader::Result file = NamedFileReader::read(m_filePath, kMaxStateBytes);
    if (file.isRead()) {
        const QByteArray bytes = file.bytes;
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

    const NamedFileReader::Result journal = NamedFileReader::read(m_reportsPath, kMaxJournalBytes);
    // Appends would be refused there too: a journal of devcloud's own replaces what stands at the name.
    const bool journalRefused = journal.isRefused();
    bool tornLine = false; // a line cut short would swallow the next one appended
    if (journal.isRead()) {
        const QByteArray& all = journal.bytes;
        for (int start = 0; start < all.size();) {
            const int end = all.indexOf('\n', start);
            const QByteArray line = all.mid(start, end < 0 ? -1 : end + 1 - start);
            start = end < 0 ? all.size() : end + 1;
            ++m_journalLines;
            tornLine = !line.endsWith('\n');
            if (line == "\n")
                continue;
            const QJsonDocument document = QJsonDocument::fromJson(line);
            const int id = reportId(document.object());
            if (!document.isObject() || id <= 0 || id >= SchoolData::maxId) {
                // A line cut short by a crash or a full disk, with whatever was appended after it: what it
                // held is lost, and said so.
                qCWarning(lcSchool).noquote()
                    << QStringLiteral("line %1 of %2 is no report (%3 bytes, cut short or not written by devcloud): "
                                      "it is dropped")
                           .arg(m_journalLines)
                           .arg(m_reportsPath)
                           .arg(line.size());
                continue;
            }
            m_data.reports.append(document.object());
            m_journaledReportId = qMax(m_journaledReportId, id);
            m_data.nextReportId = qMax(m_data.nextReportId, id + 1);
        }
        if (m_data.reports.size() > SchoolData::maxReports)
            m_data.reports.remove(0, m_data.reports.size() - SchoolData::maxReports);
    }
    if ((reportsInState || tornLine || journalRefused) && !(rewriteJournalLocked() && saveStateLocked())) {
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
    if (!NamedFileWriter::replace(m_filePath, bytes, NamedFileWriter::Access::OwnerOnly))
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
    QString why;
    if (!NamedFileWriter::append(m_reportsPath, lines, NamedFileWriter::Access::OwnerOnly, &why)) {
        // The journal is as it was: the reports are appended again at the next save.
        qCWarning(lcSchool).noquote() << QStringLiteral("%1 is not written: %2").arg(m_reportsPath, why);
        return false;
    }
    m_journalLines += m_data.reports.size() - first;
    m_journaledReportId = reportId(m_data.reports.last());
    return true;
}

bool SchoolStore::rewriteJournalLocked()
{
    QByteArray lines;
    for (const QJsonObject& report : qAsConst(m_data.reports))
        lines += journalLine(report);
    if (!NamedFileWriter::replace(m_reportsPath, lines, NamedFileWriter::Access::OwnerOnly))
        return false;
    m_journalLines = m_data.reports.size();
    m_journaledReportId = m_data.reports.isEmpty() ? 0 : reportId(m_data.reports.last());
    return true;
}
