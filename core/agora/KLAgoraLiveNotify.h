#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QVector>

class KLAgoraLiveMessageHandler;

// The hub through which views learn what happens in the two live channels: the media and signalling
// events of the live-class control as signals with integer uids, and the registry of classroom
// message handlers.
//
// One object per process (instance()); everything happens on the main thread, so the registry has no
// lock. A uid that arrives as text becomes an integer with QString::toInt (empty or non-numeric: 0).
class KLAgoraLiveNotify : public QObject
{
    Q_OBJECT
public:
    static KLAgoraLiveNotify& instance();

    // Appends the handler unless it is registered already. Not owned.
    void addHandler(KLAgoraLiveMessageHandler* handler);
    // Removes the first occurrence; nothing happens when it is not registered.
    void removeHandler(KLAgoraLiveMessageHandler* handler);
    // Offers one received message to every registered handler, in registration order. Handlers may
    // add or remove handlers from within onRcv: the walk re-reads the registry at every step, so a
    // handler added meanwhile is reached in the same walk.
    void onRcvImMessage(const QString& type, const QVariantMap& content, int sender, int target);
    // Hands an outgoing message (content as JSON text) to the live-class control.
    void sendData(const QString& type, const QString& content, int target);

    int handlerCount() const;

signals:
    void onAgoraLiveUserJoin(int userId);
    void onAgoraLiveUserLeave(int userId);
    void onAgoraLiveVolumeChanged(int userId, int volume);
    void onAgoraLiveMicphoneMuted(int userId, bool muted);
    void onAgoraLiveNetworkQuality(int quality);
    void onAgoraLiveVoiceQuality(int quality, int delay, int userId);
    void onAgoraLiveDisconnected();
    void onAgoraLiveResume();
    void onAgoraLiveMixAudioState(QString type);
    void onAgoraLiveRtcStatus(int cpu, int bytesRcv, int bytesSend);
    // Declared for the classroom's synchronised quit; nothing emits it at present.
    void onAgoraLiveSyncQuit(QString message);
    void onAgoraImJoinSuccess();
    void onAgoraImJoinFailed();
    void onAgoraImDisconnected();
    void onAgoraImUserAttr(QString account, QString atrrJson);

private:
    KLAgoraLiveNotify() = default;

    QVector<KLAgoraLiveMessageHandler*> handlers;
    // The positions of the walks in progress (a handler may cause a nested one), innermost last.
    QVector<int*> dispatchCursors;
};
