#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

// Class recordings a recorder left under their hidden name (KLRecordingFile): the program ended while
// it recorded (a crash, a kill, Ctrl-C, a lost display) and the encoder finished the file on its own, so
// nobody moved it to its ".mp4" name. Before the recordings page lists its folder, each such file that
// no writer holds any more (KLWriterLock: the recorder and its encoder hold it while they write, in
// this copy of the program or another) and that FFmpeg reads as a whole MP4 is moved into place
// under its final name, or a later second's when that is taken. One that is not whole stays as it is
// and is said once in the log; one still written is not touched, not even opened by FFmpeg.
//
// Main thread of its owner; one instance per page, which remembers what it has already reported.
class KLRecordingRecovery
{
public:
    struct Result
    {
        QStringList placed;  // the final names recordings were moved to
        QStringList unwhole; // hidden files nobody writes that do not play whole; they stay
        QStringList written; // hidden files a writer still holds; untouched
    };

    // Looks at every hidden recording file in root and its folders at any depth (hidden folders and
    // links are not followed).
    Result recover(const QString& root);

    // Whether FFmpeg opens path as an MP4 with its index (the "moov") read, at least one stream, a
    // duration above 0, and every sample the index names inside the file.
    static bool isWhole(const QString& path);

private:
    QSet<QString> m_reported; // unwhole files already logged, by path and identity
};
