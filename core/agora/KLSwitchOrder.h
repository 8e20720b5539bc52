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
//
// A member's own switches take their place in that order too. Its sender obeys a switch as it sends it, and the
// service sends the member's channel messages back to it, stamped. Another member's switch that the service
// took before the own one may still reach the sender after it: by the own switch's stamp it is older there, as
// at every other receiver. One that comes before the stamped copy of the own switch is obeyed meanwhile, and
// the own switch is then obeyed again (admitOwn), unless a later own switch about the same member is on its way.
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
        InEffect,  // an own switch's stamped copy, the newest: the sender obeyed it when it sent it
    };

    // seq: the service's stamp, 0 for none. A switch obeyed with a seq is remembered.
    Verdict admit(const QString& type, const QVariantMap& content, qint64 seq, Path path);
    // The member sent a message to the channel, and obeyed it if it is a switch.
    void sent(const QString& type, const QVariantMap& content);
    // The stamped copy of the member's own message, as the signalling channel sends it back: Obey when it is a
    // switch that is the newest about its member and another member's switch was obeyed since it was sent, and
    // no later own switch about that member is on its way; InEffect when it is the newest otherwise (or not a
    // switch); Older when another member's later switch was obeyed.
    Verdict admitOwn(const QString& type, const QVariantMap& content, qint64 seq);
    // Whether the message is a switch ordered here ("classcontrol" "OpenVolume" or "CanDoodle").
    static bool isSwitch(const QString& type, const QVariantMap& content);
    // Forgets every switch and that signalling stamps: a login has ended, and a new one may reach a
    // restarted service that counts from 1 again, or one that does not stamp.
    void clear();
    int size() const { return newest.size(); }

private:
    // The (kind, uid) key of a switch; empty for any other message.
    static QString keyOf(const QString& type, const QVariantMap& content);
    // The newest seq about key is now seq, unless it knew a newer one (false).
    bool takeNewest(const QString& key, qint64 seq);

    QHash<QString, qint64> newest;
    // Own switches sent whose stamped copies have not come back, and whether another member's switch about
    // the same member was obeyed since; at most kMaxSwitches keys.
    struct Own
    {
        int onTheirWay = 0;
        bool overtaken = false;
    };
    QHash<QString, Own> own;
    bool signallingStamps = false;
};
