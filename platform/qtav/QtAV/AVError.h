#pragma once

#include "QtAVExport.h"

#include <QMetaType>
#include <QString>

namespace QtAV {

// Why a player could not play a file (AVPlayer::error). A value; any thread.
class QTAV_EXPORT AVError
{
public:
    enum ErrorCode
    {
        NoError = 0,
        // The file could not be opened or its first pictures decoded: missing, not a plain file, not
        // media, cut short before its first frame, or a media framework without what it needs.
        OpenError,
        // The file opened and played, then failed before its end.
        ReadError
    };

    AVError() = default;
    AVError(ErrorCode code, const QString& detail);

    ErrorCode error() const { return m_code; }
    // What went wrong, as the media framework or the player put it; plain text, not translated.
    QString string() const;

private:
    ErrorCode m_code = NoError;
    QString m_detail;
};

} // namespace QtAV

Q_DECLARE_METATYPE(QtAV::AVError)
