#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// devcloud's data folder: owner only, and holding the secrets the services sign with, each generated
// once and kept in a file that only the owner may read.
class DataDir
{
public:
    explicit DataDir(const QString& path);

    // Creates the folder when it is missing and makes it, and the files in it that hold secrets or the
    // log, private to the owner (0700 and 0600), also when they were made by someone else first (the
    // run scripts make the folder and the log). False with *error when it cannot be used.
    bool prepare(QString* error);

    // The secret kept in the file name, made of 32 random bytes when the file does not exist yet.
    // Empty with *error when it cannot be read or written.
    QByteArray secret(const QString& name, QString* error) const;

    // The ports devcloud's services listened on at its last start with this folder ("devcloud-ports.json").
    // A new start asks for them again: programs still open from before know only those addresses, and
    // their automatic re-login reaches the new devcloud only there. 0 where none is recorded.
    struct Ports
    {
        quint16 live = 0;
        quint16 https = 0;
    };
    Ports lastPorts() const;
    // Replaces the record; false with *error when it cannot be written.
    bool recordPorts(const Ports& ports, QString* error) const;

    QString path() const { return m_path; }

private:
    QString m_path;
};
