#pragma once

#include <QByteArray>
#include <QString>

// devcloud's data folder: made on first use (owner only) and holding the secrets the services sign
// with, each generated once and kept in a file that only the owner may read.
class DataDir
{
public:
    explicit DataDir(const QString& path);

    // Creates the folder when it is missing. False with *error when it cannot be used.
    bool prepare(QString* error);

    // The secret kept in the file name, made of 32 random bytes when the file does not exist yet.
    // Empty with *error when it cannot be read or written.
    QByteArray secret(const QString& name, QString* error) const;

    QString path() const { return m_path; }

private:
    QString m_path;
};
