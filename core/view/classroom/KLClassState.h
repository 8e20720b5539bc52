#pragma once

#include <QMap>
#include <QString>
#include <QVector>

// The class state of a lesson that a second entry on this machine finds again: the microphone-disabled
// and drawing-enabled uids, the awards and the own raised hand. While a classroom is open it lives in
// the current room record (KLAppConfig); it is mirrored in five config.ini keys ("class/roomId",
// "class/micDisList", "class/paintEnaList", "class/prize", "class/handup"). Main thread only.
class KLClassState
{
public:
    // Restores the keys into the current room record when they hold this room's state, otherwise
    // resets them to this room (empty state) and lowers the hand in the record. Run before the wall
    // builds its tiles.
    static void restoreOrReset();

    // Each rewrites its whole key from the given value.
    static void storeMicDisabled(const QVector<int>& uids);
    static void storePaintEnabled(const QVector<int>& uids);
    static void storeAwards(const QMap<int, int>& awards);
    static void storeHandup(bool up);

    // The key texts: uids "41,97"; awards "41@2,97@1" in ascending uid order.
    static QString uidsToText(const QVector<int>& uids);
    static QString awardsToText(const QMap<int, int>& awards);
};
