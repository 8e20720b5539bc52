#pragma once

#include <QByteArray>
#include <QString>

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

    QString path() const { return m_path; }

private:
    QString m_path;
};
