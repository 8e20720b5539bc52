#pragma once

#include "StorageService.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// devcloud's storage service started in the test on 127.0.0.1, with a fresh key pair and operator password,
// and the process-wide deployment configuration pointing at it. Files the tests upload live in files().
class StorageFixture
{
public:
    static const QString kBucket; // the deployment's default bucket

    StorageFixture();
    ~StorageFixture();

    // Starts the service and loads the deployment configuration. False when the service cannot listen.
    bool start();
    void stop();

    StorageService& service() { return *m_service; }
    // Adds a fault to the service: the nth request of operation is answered or held as kind says.
    void addFault(StorageFault::Kind kind, const QString& operation, int nth = 1, int status = 500,
                  const QByteArray& body = {})
    {
        StorageFault fault;
        fault.kind = kind;
        fault.operation = operation;
        fault.nth = nth;
        fault.status = status;
        fault.body = body;
        m_service->addFault(fault);
    }
    QString endPoint() const;
    QString baseUrl() const { return m_service->baseUrl(); }
    QJsonObject deployment() const;
    // Loads the deployment with one value changed.
    void loadDeployment(const QString& key, const QString& value) const;

    QString files() const { return m_files.path(); }
    // A file of size bytes under files(): sparse when sparse is set, else bytes made from seed.
    QString makeFile(const QString& name, qint64 size, bool sparse = false, int seed = 0) const;
    QByteArray stored(StorageService::Area area, const QString& bucket, const QString& key) const;
    // How many answered requests of one operation (and part, when given) the service saw.
    int count(const QString& operation, int partNumber = -2) const;
    // Part numbers of the answered requests of one operation, in order.
    QList<int> parts(const QString& operation, int status = 200) const;

    static QByteArray content(qint64 size, int seed);
    static QByteArray readFile(const QString& path);

private:
    QTemporaryDir m_data;
    QTemporaryDir m_files;
    QString m_keyId;
    QString m_secret;
    QString m_password;
    std::unique_ptr<StorageService> m_service;
};
