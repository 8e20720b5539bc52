#pragma once

#include "KLAppRoomInfo.h"
#include "KLAppUserInfo.h"
#include "KLAppVersionInfo.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVector>

#include <functional>

class KLHttpRequest;

// Process-wide login and class state: the logged-in user, the current room, the version details of the
// login reply and a clock that follows the server's time. Main thread only.
class KLAppConfig : public QObject
{
    Q_OBJECT
public:
    // Milliseconds since the epoch; the clock that the server clock advances by.
    using Clock = std::function<qint64()>;

    static KLAppConfig* instance();

    KLAppUserInfo& getSelfInfo();
    void setSelfInfo(const KLAppUserInfo& info);

    KLAppRoomInfo& getRoomInfo();
    void setRoomInfo(const KLAppRoomInfo& info);
    QVector<KLAppUserInfo>& getRoomUsers();
    // Copies: the first room user with that uid (or role 0); a default record (role -1) when none.
    KLAppUserInfo getRoomUser(int uid);
    KLAppUserInfo getRoomTeacher();
    // Overwrites every member of the first room user whose uid equals user.uid, role included; never
    // inserts. The default record (what getRoomUser returns for an unknown uid) matches nobody: its uid
    // -1 has no role part (uid mod 8 is 7).
    void updateRoomUser(const KLAppUserInfo& user);

    KLAppVersionInfo getVersionInfo();
    void setVersionInfo(const KLAppVersionInfo& info);

    // The server's time in ms since the epoch, or 0 while it is not known yet. The first call sends the
    // server-time request; a failed request is repeated after retryDelayMs.
    qint64 getNowTime();

    // Test seams: the local clock (null restores the system clock), the retry delay, and a reset of the
    // server clock to "unset" (a pending request is abandoned).
    void setClock(Clock clock);
    void setRetryDelayMs(int ms);
    void resetServerTime();

signals:
    void onNowTimeChanged();

public slots:
    void onRequestNowTimeSuccess(const QString& response);
    void onRequestNowTimeFail(int errType, int errCode, const QString& err);

private:
    KLAppConfig();
    qint64 localNow() const;

    KLAppVersionInfo m_version;
    KLAppUserInfo m_self;
    qint64 m_serverTime = 0;
    qint64 m_localTimeAtReply = 0;
    QPointer<KLHttpRequest> m_pendingRequest;
    KLAppRoomInfo m_room;

    Clock m_clock;
    QTimer m_retryTimer;
    int m_retryDelayMs = 500;
};
