#include "KLUnzipThread.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <quazip.h>
#include <quazipfile.h>

namespace {

// Replaces whatever is at target with data. A link at target is removed rather than written through,
// so an unpack never writes outside its folder by way of a link.
bool writeReplacing(const QString& target, const QByteArray& data)
{
    const QFileInfo info(target);
    if (info.isSymLink() || info.exists()) {
        if (info.isDir() && !info.isSymLink()) {
            qWarning().noquote() << "unzip target is a folder :" << target;
            return false;
        }
        if (!QFile::remove(target)) {
            qWarning().noquote() << "cannot replace :" << target;
            return false;
        }
    }
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning().noquote() << "cannot create :" << target << file.errorString();
        return false;
    }
    const bool written = file.write(data) == data.size();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        qWarning().noquote() << "cannot write :" << target << file.errorString();
        file.remove();
        return false;
    }
    return true;
}

// QuaZip refuses to open an archive without entries; such an archive is nothing but its end record
// (signature, then zero entry counts, then an optional comment).
bool isEmptyArchive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray head = file.read(22);
    return head.size() == 22 && head.startsWith(QByteArray("PK\x05\x06", 4)) && head.mid(8, 4) == QByteArray(4, '\0');
}

} // namespace

KLUnzipThread::KLUnzipThread()
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void KLUnzipThread::setFilePathName(const QString& zipFile)
{
    m_filePathName = zipFile;
}

void KLUnzipThread::setSavePath(const QString& prefix)
{
    m_savePath = prefix;
}

void KLUnzipThread::setMaterialID(int id)
{
    m_materialId = id;
}

int KLUnzipThread::getMaterialID() const
{
    return m_materialId;
}

void KLUnzipThread::cancel()
{
    requestInterruption();
    qDebug().noquote() << QStringLiteral("cancel unzip : %1 %2").arg(m_filePathName, m_savePath);
}

bool KLUnzipThread::isSafeEntryName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\'))) {
        return false;
    }
    // A drive letter makes the name absolute for archives made on Windows.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (drive.match(name).hasMatch()) {
        return false;
    }
    // Backslashes count as separators here: archives made on Windows use them.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList parts = name.split(separators);
    return !parts.contains(QStringLiteral(".."));
}

void KLUnzipThread::run()
{
    qDebug().noquote() << QStringLiteral("unzip : %1 %2").arg(m_filePathName, m_savePath);
    const bool ok = unZipFile();
    qDebug().noquote() << QStringLiteral("finish unzip : %1 %2").arg(m_filePathName, m_savePath);
    if (ok) {
        emit unZipFileSuccess(m_materialId);
    } else {
        emit unZipFileFailed(m_materialId);
    }
}

bool KLUnzipThread::unZipFile()
{
    QuaZip zip(m_filePathName);
    if (!zip.open(QuaZip::mdUnzip)) {
        if (isEmptyArchive(m_filePathName)) {
            return true;
        }
        qWarning().noquote() << "cannot open archive :" << m_filePathName << zip.getZipError();
        return false;
    }
    if (zip.getEntriesCount() == 0) {
        return true;
    }

    // Check every name before writing anything, so a hostile archive leaves no trace.
    const QStringList names = zip.getFileNameList();
    if (zip.getZipError() != UNZ_OK) {
        qWarning().noquote() << "cannot list archive :" << m_filePathName << zip.getZipError();
        return false;
    }
    for (const QString& name : names) {
        if (!isSafeEntryName(name)) {
            qWarning().noquote() << "archive entry outside the target refused :" << m_filePathName << name;
            return false;
        }
    }

    // Names are checked above; this catches a folder inside the target that is a link leading out.
    const QString root = QFileInfo(m_savePath + QStringLiteral("entry")).absolutePath();
    QDir().mkpath(root);
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty()) {
        qWarning().noquote() << "cannot create the unzip folder :" << root;
        return false;
    }

    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (isInterruptionRequested()) {
            return false;
        }
        const QString name = zip.getCurrentFileName();
        if (name.endsWith(QLatin1Char('/'))) {
            continue;
        }

        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly)) {
            qWarning().noquote() << "cannot open entry :" << name << entry.getZipError();
            return false;
        }
        const QByteArray data = entry.readAll();
        const bool readOk = entry.getZipError() == UNZ_OK && data.size() == entry.usize();
        entry.close(); // checks the CRC once the whole entry was read
        if (!readOk || entry.getZipError() != UNZ_OK) {
            qWarning().noquote() << "cannot read entry :" << name << entry.getZipError();
            return false;
        }

        const QString target = m_savePath + name;
        const QString folder = QFileInfo(target).absolutePath();
        QDir().mkpath(folder);
        const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
        if (canonicalFolder != canonicalRoot && !canonicalFolder.startsWith(canonicalRoot + QLatin1Char('/'))) {
            qWarning().noquote() << "archive entry leads out of the target through a link :" << name;
            return false;
        }
        if (!writeReplacing(target, data)) {
            return false;
        }
        ++m_count;
        emit unzipFileNums(m_materialId, m_count);
    }
    if (zip.getZipError() != UNZ_OK) {
        qWarning().noquote() << "cannot walk archive :" << m_filePathName << zip.getZipError();
        return false;
    }
    return true;
}
