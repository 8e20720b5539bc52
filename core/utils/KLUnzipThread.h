#pragma once

#include <QString>
#include <QThread>

// Unpacks one zip archive on a thread of its own. Create it with new, set the archive, the save path and
// the material id, connect the signals and start it once; it deletes itself when its thread has
// finished. The signals are emitted on the worker thread and reach receivers on other threads queued.
//
// Each entry is written to the save path followed by the entry's name (the save path is a prefix,
// normally a folder with a trailing "/"). Names without the UTF-8 flag are read as code page 437, as the
// zip format has it. The archive's records are all checked before anything is written: an entry that
// would land outside the save folder (an empty or absolute name, a ".." component), two entries that
// land on one file, an entry larger than the deployment's "unzipEntryMaxBytes" (KLDeployConfig), a save
// folder that is itself a link, or a folder of the target that already is (or lies below) a link
// leading out refuses the whole archive. Entries
// are streamed to their files in bounded chunks; one whose data is not the size its record declares,
// or fails its CRC, fails the unpack and leaves no file of its own. Files (and file links) already at a
// target are replaced. Any entry that cannot be read or written fails the whole unpack; files written
// before that stay.
class KLUnzipThread : public QThread
{
    Q_OBJECT
public:
    KLUnzipThread();

    // Setters: call before start(); the fields are not touched while the thread runs.
    void setFilePathName(const QString& zipFile);
    void setSavePath(const QString& prefix);
    void setMaterialID(int id);
    int getMaterialID() const;

    // Any thread. The unpack stops after the chunk it is writing (the entry's file is removed) and
    // reports failure.
    void cancel();

    // True when the entry name stays inside the save folder once appended to it.
    static bool isSafeEntryName(const QString& name);

signals:
    void unZipFileFailed(int materialID);
    void unZipFileSuccess(int materialID);
    // After each file entry written; num counts from 1.
    void unzipFileNums(int materialID, int num);

protected:
    void run() override;
    // Test seam, on the worker thread: after each chunk of an entry is written, with the entry's name and
    // its bytes written so far.
    virtual void chunkWritten(const QString& entryName, qint64 writtenBytes)
    {
        Q_UNUSED(entryName)
        Q_UNUSED(writtenBytes)
    }

private:
    bool unZipFile();

    QString m_filePathName;
    QString m_savePath;
    int m_materialId = 0;
    int m_count = 0;
};
