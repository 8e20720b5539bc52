/*
 * Records the signals of one HYLiveObject in arrival order, each as its name plus its arguments as
 * QVariants, so tests can count, filter, await and print them. The constructor connects one lambda
 * per signal, and each lambda funnels into record. named, count and texts read the list from a
 * given index on. waitFor runs the event loop until a matching entry at or past that index
 * appears. The indices it returns are positions in the same list, so a test can pass one back as
 * the next "from" to look only at later signals.
 */
#include "MediaSignalRecorder.h"

#include "HYLiveObject.h"

#include <QtTest>

// Each lambda uses this as its context, so connections end with the recorder. Arguments are kept
// in signal order with their own types, such as int and bool.
MediaSignalRecorder::MediaSignalRecorder(HYLiveObject* object)
{
    using O = HYLiveObject;
    connect(object, &O::onLiveInvalidated, this, [this](const QString& v) { record("onLiveInvalidated", {v}); });
    connect(object, &O::onLiveInvalidateFail, this, [this](const QString& r) { record("onLiveInvalidateFail", {r}); });
    connect(object, &O::onLiveDeviceChange, this, [this](const QString& id, int type, bool canUse) {
        record("onLiveDeviceChange", {id, type, canUse});
    });
    connect(object, &O::onLiveDeviceUpdate, this, [this] { record("onLiveDeviceUpdate", {}); });
    connect(object, &O::onLiveDeviceMute, this, [this](const QString& uid, int type, bool mute) {
        record("onLiveDeviceMute", {uid, type, mute});
    });
    connect(object, &O::onLiveJoinSuccess, this, [this](const QString& uid) { record("onLiveJoinSuccess", {uid}); });
    connect(object, &O::onLiveJoinFail, this, [this](const QString& r) { record("onLiveJoinFail", {r}); });
    connect(object, &O::onLiveUserLeave, this, [this](const QString& uid) { record("onLiveUserLeave", {uid}); });
    connect(object, &O::onLiveForceOffline, this, [this] { record("onLiveForceOffline", {}); });
    connect(object, &O::onLiveVolumeChange, this, [this](const QString& uid, int volume) {
        record("onLiveVolumeChange", {uid, volume});
    });
    connect(object, &O::onLiveNetworkQuality, this, [this](int q) { record("onLiveNetworkQuality", {q}); });
    connect(object, &O::onLiveNetworkResume, this, [this] { record("onLiveNetworkResume", {}); });
    connect(object, &O::onLiveNetworkDisconnected, this, [this] { record("onLiveNetworkDisconnected", {}); });
    connect(object, &O::onLiveChannelMessage, this, [this](const QString& message, const QString& uid) {
        record("onLiveChannelMessage", {message, uid});
    });
    connect(object, &O::onLivePrivateSignal, this, [this](const QString& type, const QVariantMap& data) {
        record("onLivePrivateSignal", {type, data});
    });
}

void MediaSignalRecorder::record(const char* name, const QVariantList& args)
{
    // Entries are only ever appended, so an index once returned keeps naming the same signal.
    m_signals.append({QByteArray(name), args});
}

QVector<MediaSignalRecorder::Signal> MediaSignalRecorder::named(const QByteArray& name, int from) const
{
    QVector<Signal> result;
    // A negative from is clamped to 0, and an empty name matches every entry, which texts relies
    // on.
    for (int i = std::max(0, from); i < m_signals.size(); ++i) {
        if (name.isEmpty() || m_signals.at(i).name == name)
            result.append(m_signals.at(i));
    }
    return result;
}

int MediaSignalRecorder::count(const QByteArray& name, int from) const
{
    return named(name, from).size();
}

int MediaSignalRecorder::waitFor(const QByteArray& name, const std::function<bool(const Signal&)>& match, int from,
                                 int timeoutMs)
{
    // next persists across polls, so each entry is tested once. A null match accepts any entry
    // with the name. On timeout the result is -1.
    int found = -1;
    int next = std::max(0, from);
    const bool seen = QTest::qWaitFor(
        [&] {
            for (; next < m_signals.size(); ++next) {
                const Signal& s = m_signals.at(next);
                if (s.name == name && (!match || match(s))) {
                    found = next;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return seen ? found : -1;
}

namespace {

QString valueText(const QVariant& value)
{
    // Strings are quoted, bools spelled out, doubles given to 10 significant digits, and maps
    // printed as {key=value, ...} in key order with recursion. Everything else uses toString, so
    // ints print bare.
    switch (static_cast<QMetaType::Type>(value.type())) {
    case QMetaType::QString: return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    case QMetaType::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double: return QString::number(value.toDouble(), 'g', 10);
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        QStringList members;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            members.append(it.key() + QLatin1Char('=') + valueText(it.value()));
        return QLatin1Char('{') + members.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    default: return value.toString();
    }
}

} // namespace

QString MediaSignalRecorder::text(const Signal& signal)
{
    QStringList args;
    for (const QVariant& arg : signal.args)
        args.append(valueText(arg));
    // For example, the entry for onLiveVolumeChange with "u1" and 40 prints as
    // onLiveVolumeChange("u1", 40).
    return QString::fromLatin1(signal.name) + QLatin1Char('(') + args.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QStringList MediaSignalRecorder::texts(int from) const
{
    QStringList result;
    for (const Signal& signal : named(QByteArray(), from))
        result.append(text(signal));
    return result;
}
