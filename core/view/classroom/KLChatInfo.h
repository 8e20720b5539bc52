#pragma once

#include <QMetaType>
#include <QString>

// One chat line. Plain value; travels inside a QVariant under the meta type name "KLChatInfo", and a
// QVariant holding anything else reads as the default (empty text, not mine).
struct KLChatInfo
{
    QString text;      // the line as shown, never interpreted as markup
    bool mine = false; // true: the own line (right, violet, "Me"); false: another's line (left, white)

    // Registers the meta type under its name; idempotent, main thread.
    static void registerMetaType();
};

Q_DECLARE_METATYPE(KLChatInfo)
