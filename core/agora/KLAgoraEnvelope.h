#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

class QJsonValue;

// The classroom message envelope, carried as compact UTF-8 JSON on both live paths:
// {"_msgId": text, "_sender": live uid, "content": object, "type": text, "userId": target uid}
// (QJsonObject writes the keys in that ascending order). Pure functions; any thread.
class KLAgoraEnvelope
{
public:
    struct Parsed
    {
        QString type;        // "" when missing
        QVariantMap content; // empty when missing or not an object
        int target = 0;      // "userId"; 0 when missing or not an integer
        QString msgId;       // "" when missing
        int sender = 0;      // "_sender"; 0 when missing or not an integer
        bool hasSender = false;
    };

    // contentJson that is not the text of a JSON object travels as {}.
    static QByteArray build(const QString& type, const QString& contentJson, int userId, const QString& msgId,
                            int sender);
    // A fresh id: a random UUID without braces (36 characters, lower-case hex).
    static QString newMessageId();
    // False for text that is not a JSON object.
    static bool parse(const QByteArray& text, Parsed* out);
    // An integral JSON number as a live uid: values from 2^31 to 2^32 - 1 wrap to the negative ints the
    // program uses for them; anything else (fractions, texts, out of range) is 0.
    static int toUid(const QJsonValue& value);
    // A decimal uid as the media library reports it (unsigned 32-bit) in the same int form; ok false
    // when the text is not such a number.
    static int uidFromText(const QString& text, bool* ok);
    // A live uid as the signalling service names its account: decimal, unsigned 32-bit.
    static QString uidText(int uid);
};
