#pragma once

#include <QHash>
#include <QString>
#include <QVariantMap>

// Keeps the newest of the state switches about one member when they come out of order. The live service
// passes each sender's channel messages on in order, but a receiver that is behind gets different senders'
// messages in turns: the teacher's "OpenVolume" switch, queued behind the teacher's other messages, may
// come after a later one of staff about the same student. The service stamps every channel message it
// relays on the signalling path with "seq", increasing in the order it relayed them (its own count, never
// the sender's), and a switch ("classcontrol" "OpenVolume" or "CanDoodle") is obeyed only when its seq is
// newer than that of the last switch of its kind about the same uid ("userId", read as KLMessageFields
// reads it).
//
// The data stream carries a second copy of each message, without a stamp, and is as far behind: while the
// signalling path stamps (a stamped message has come since clear()), a switch is taken from it alone, and
// its data-stream copy waits for it. Otherwise a switch without a seq (the data stream's copy, or a
// service that does not stamp) is obeyed as it comes and changes nothing here. Remembers at most
// kMaxSwitches (kind, uid) pairs; a switch about a pair beyond them is obeyed as it comes. Main thread only,
// like the message dispatch.
class KLSwitchOrder
{
public:
    static constexpr int kMaxSwitches = 4096;

    enum class Path
    {
        Signalling,
        DataStream
    };
    enum class Verdict
    {
        Obey,      // anything but a switch, or a switch newer than the last one of its kind about its uid
        Older,     // a switch not newer than the last one: dropped, as its other copy is
        OtherPath, // a switch on the data stream while signalling stamps: its signalling copy decides
    };

    // seq: the service's stamp, 0 for none. A switch obeyed with a seq is remembered.
    Verdict admit(const QString& type, const QVariantMap& content, qint64 seq, Path path);
    // Forgets every switch and that signalling stamps: a login has ended, and a new one may reach a
    // restarted service that counts from 1 again, or one that does not stamp.
    void clear();
    int size() const { return newest.size(); }

private:
    QHash<QString, qint64> newest;
    bool signallingStamps = false;
};
