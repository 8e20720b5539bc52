#include "KLClassState.h"

#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QStringList>
#include <QVariant>

namespace {

const QString kRoomIdKey = QStringLiteral("class/roomId");
const QString kMicDisabledKey = QStringLiteral("class/micDisList");
const QString kPaintEnabledKey = QStringLiteral("class/paintEnaList");
const QString kAwardsKey = QStringLiteral("class/prize");
const QString kHandupKey = QStringLiteral("class/handup");

// The key's text. An unquoted value with commas, as a hand-edited config.ini holds it ("41,,97"), is read
// back by QSettings as a list of its parts; joining them again gives the text that was written.
QString iniText(const QString& key)
{
    const QVariant value = KLConfig::getIniValue(key);
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// Appends each uid of the text that the list does not hold yet: a uid is in a list at most once, so a
// later removal (microphone on again, drawing taken away) frees it for good. A part that is no number
// stands for uid 0.
void appendUids(const QString& text, QVector<int>& uids)
{
    if (text.isEmpty())
        return;
    for (const QString& part : text.split(QLatin1Char(','), Qt::KeepEmptyParts)) {
        const int uid = part.toInt();
        if (!uids.contains(uid))
            uids.append(uid);
    }
}

// Items "uid@count"; an item that is not exactly two decimal numbers is skipped. A later item for the same
// uid replaces an earlier one.
void readAwards(const QString& text, QMap<int, int>& awards)
{
    if (text.isEmpty())
        return;
    for (const QString& item : text.split(QLatin1Char(','))) {
        const QStringList parts = item.split(QLatin1Char('@'));
        if (parts.size() != 2)
            continue;
        bool uidOk = false;
        bool countOk = false;
        const int uid = parts.at(0).toInt(&uidOk);
        const int count = parts.at(1).toInt(&countOk);
        if (uidOk && countOk)
            awards.insert(uid, count);
    }
}

} // namespace

void KLClassState::restoreOrReset()
{
    const QString storedRoom = iniText(kRoomIdKey);
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    if (storedRoom == room.channel) {
        appendUids(iniText(kMicDisabledKey), room.micDisabledUids);
        appendUids(iniText(kPaintEnabledKey), room.paintEnabledUids);
        readAwards(iniText(kAwardsKey), room.awards);
        room.handUp = iniText(kHandupKey) == QLatin1String("TRUE");
    } else {
        KLConfig::setIniValue(kRoomIdKey, room.channel);
        KLConfig::setIniValue(kMicDisabledKey, QString());
        KLConfig::setIniValue(kPaintEnabledKey, QString());
        KLConfig::setIniValue(kAwardsKey, QString());
        KLConfig::setIniValue(kHandupKey, QString());
        room.handUp = false;
    }
    KLAppConfig::instance()->setRoomInfo(room);
}

void KLClassState::storeMicDisabled(const QVector<int>& uids)
{
    KLConfig::setIniValue(kMicDisabledKey, uidsToText(uids));
}

void KLClassState::storePaintEnabled(const QVector<int>& uids)
{
    KLConfig::setIniValue(kPaintEnabledKey, uidsToText(uids));
}

void KLClassState::storeAwards(const QMap<int, int>& awards)
{
    KLConfig::setIniValue(kAwardsKey, awardsToText(awards));
}

void KLClassState::storeHandup(bool up)
{
    KLConfig::setIniValue(kHandupKey, up ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
}

QString KLClassState::uidsToText(const QVector<int>& uids)
{
    QStringList parts;
    parts.reserve(uids.size());
    for (int uid : uids)
        parts.append(QString::number(uid));
    return parts.join(QLatin1Char(','));
}

QString KLClassState::awardsToText(const QMap<int, int>& awards)
{
    QStringList items;
    items.reserve(awards.size());
    for (auto it = awards.constBegin(); it != awards.constEnd(); ++it)
        items.append(QStringLiteral("%1@%2").arg(it.key()).arg(it.value()));
    return items.join(QLatin1Char(','));
}
