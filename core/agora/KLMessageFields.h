#pragma once

#include <QString>
#include <QVariantMap>

// How the fields of a received class message are read, once for every reader: the role policy that decides
// whether a message is obeyed and the handlers that obey it read the same value from the same content, so a
// message cannot pass the policy as one thing and be obeyed as another.
//
// A number field is a JSON number with an integral value in range; anything else (text such as "4", true or
// false, a fraction, a number out of range, a missing key) reads as 0, as the programs of the class write
// every uid, flag, count and action as a JSON number from an int. A text field is a JSON text; anything else
// reads as empty. Stateless; any thread.
class KLMessageFields
{
public:
    // The field key of content as an integer in [lowest, highest]; 0 for anything else.
    static qint64 number(const QVariantMap& content, const QString& key, qint64 lowest, qint64 highest);
    // The field key of content as an int; 0 for anything else.
    static int integer(const QVariantMap& content, const QString& key);
    // The field key of content when it is a text; empty for anything else.
    static QString text(const QVariantMap& content, const QString& key);
    // The key of the field that names the kind of a message of type: "cmdcontrol" names it "type", every
    // other type (as "classcontrol") "contentType".
    static QString kindKey(const QString& type);
};
