#pragma once

#include "DevcloudSchool.h"

#include "KLAppConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "SchoolUser.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

// Logs a seeded account in to the in-process devcloud and makes it the program's own user, with the
// server clock known. False (and a reason) when it fails.
inline bool loginAs(DevcloudSchool& school, const QString& account, QString* error)
{
    const SchoolUser user = school.user(account);
    KLAppUserInfo self;
    self.role = user.role;
    self.id = user.id;
    self.uid = user.liveUid();
    self.name = user.role == SchoolUser::Teacher ? user.firstName : user.englishName;
    self.token = QStringLiteral("1:test-app:sig"); // the signalling token is not this suite's concern
    KLAppConfig::instance()->setSelfInfo(self);
    KLHttpApi::setToken(QString());
    KLHttpRequest* request =
        KLHttpApi::login(account, school.password(account), KLDeployConfig::current().appKey(user.role),
                         SchoolUser::userType(user.role), QStringLiteral("test-machine"));
    QSignalSpy success(request, &KLHttpRequest::onSuccess);
    QSignalSpy finished(request, &KLHttpRequest::onFinish);
    if (!finished.wait(20000) || success.isEmpty()) {
        *error = QStringLiteral("login failed");
        return false;
    }
    const QJsonObject data =
        QJsonDocument::fromJson(success.first().first().toString().toUtf8()).object().value("data").toObject();
    KLHttpApi::setToken(data.value("token").toString());
    KLAppConfig::instance()->resetServerTime();
    if (KLAppConfig::instance()->getNowTime() == 0) {
        QSignalSpy known(KLAppConfig::instance(), &KLAppConfig::onNowTimeChanged);
        if (!known.wait(20000)) {
            *error = QStringLiteral("no server time");
            return false;
        }
    }
    return true;
}
