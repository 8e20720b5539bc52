/*
 * Checks engine parameters against a fixed table of names and types. find looks a name up, and
 * accepts tests a JSON value against that entry's type and range. Keys whose value is an object go
 * to per-key field checks. A number passes only if it is finite, whole and within bounds, so 2.5
 * and NaN fail before any cast.
 */
#include "ParameterKeys.h"

#include <QJsonObject>

#include <cmath>
#include <cstring>

namespace {

using Type = ParameterKeys::Type;

// Int entries carry an inclusive range: a playout volume of 400 passes and 401 fails. The other
// types ignore min and max. Lookup is linear, so if a name ever repeated, the first entry would
// win.
const ParameterKeys::Key kKeys[] = {
    {"rtc.audio.mute_me", Type::Bool, 0, 0},
    {"che.audio.mute_me", Type::Bool, 0, 0},
    {"rtc.video.mute_me", Type::Bool, 0, 0},
    {"che.video.local.send", Type::Bool, 0, 0},
    {"rtc.video.capture", Type::Bool, 0, 0},
    {"che.video.local.capture", Type::Bool, 0, 0},
    {"che.video.local.render", Type::Bool, 0, 0},
    {"rtc.audio.mute_peer", Type::Object, 0, 0},
    {"rtc.video.mute_peer", Type::Object, 0, 0},
    {"che.audio.record.signal.volume", Type::Int, 0, 400},
    {"che.audio.playout.signal.volume", Type::Int, 0, 400},
    {"che.audio.volume_indication", Type::Object, 0, 0},
    {"che.video.localViewMirrorSetting", Type::String, 0, 0},
    {"che.video.setstream", Type::Object, 0, 0},
    {"che.video.videoCaptureType", Type::Int, 0, 2},
    {"rtc.log_file", Type::String, 0, 0},
    {"che.audio.start_file_as_playout", Type::Object, 0, 0},
    {"che.audio.stop_file_as_playout", Type::Bool, 0, 0},
    {"che.audio.pause_file_as_playout", Type::Bool, 0, 0},
    {"che.audio.set_file_as_playout_volume", Type::Int, 0, 100},
    {"che.audio.set_file_as_playout_publish_volume", Type::Int, 0, 100},
    {"che.audio.get_mixing_file_length_ms", Type::ReadOnlyInt, 0, 0},
    {"che.audio.get_mixing_file_played_ms", Type::ReadOnlyInt, 0, 0},
};

// The largest unsigned 32-bit value, used as the upper bound of every uid field.
constexpr double kMaxUid = 4294967295.0;

bool isBool(const QJsonObject& object, const char* name, bool required)
{
    const QJsonValue value = object.value(QLatin1String(name));
    // A missing field passes only when it is optional; a present one must be a JSON bool.
    return value.isUndefined() ? !required : value.isBool();
}

bool isWhole(const QJsonObject& object, const char* name, double min, double max, bool required)
{
    const QJsonValue value = object.value(QLatin1String(name));
    qint64 ignored = 0;
    // The parsed number is discarded; only the type and range check matter here.
    return value.isUndefined() ? !required : ParameterKeys::wholeNumber(value, min, max, &ignored);
}

bool acceptsObject(const QByteArray& key, const QJsonObject& object)
{
    // Both uid and mute must be present: a missing uid or mute fails.
    if (key == "rtc.audio.mute_peer" || key == "rtc.video.mute_peer")
        return isWhole(object, "uid", 0, kMaxUid, true) && isBool(object, "mute", true);
    if (key == "che.audio.volume_indication") {
        // An interval of 0 or less turns the reports off; below 10 ms they would only cost.
        const QJsonValue interval = object.value(QLatin1String("interval"));
        qint64 ms = 0;
        // interval is required, because a missing value is not a double and fails wholeNumber. For
        // example 5 is refused, while 0, -1 and 10 pass.
        if (!ParameterKeys::wholeNumber(interval, -2147483648.0, 2147483647.0, &ms) || (ms > 0 && ms < 10))
            return false;
        // smooth may be left out; when given it must be a whole number from 0 to 10.
        return isWhole(object, "smooth", 0, 10, false);
    }
    if (key == "che.video.setstream")
        return isWhole(object, "uid", 0, kMaxUid, true) && isWhole(object, "stream", 0, 1, true);
    if (key == "che.audio.start_file_as_playout") {
        const QJsonValue path = object.value(QLatin1String("filePath"));
        if (!path.isString() || path.toString().isEmpty())
            return false;
        const QJsonValue cycle = object.value(QLatin1String("cycle"));
        qint64 cycles = 1;
        // cycle counts as 1 when absent. -1 and positive counts pass; 0 is refused.
        if (!cycle.isUndefined() && (!ParameterKeys::wholeNumber(cycle, -1, 2147483647.0, &cycles) || cycles == 0))
            return false;
        // loopback and replace are both optional, but each must be a bool when present.
        return isBool(object, "loopback", false) && isBool(object, "replace", false);
    }
    // Object keys without their own check here are refused.
    return false;
}

} // namespace

const ParameterKeys::Key* ParameterKeys::find(const QByteArray& name)
{
    for (const Key& key : kKeys) {
        // Exact byte comparison with the table's C string, so names are case-sensitive.
        if (name == key.name)
            return &key;
    }
    return nullptr;
}

bool ParameterKeys::wholeNumber(const QJsonValue& value, double min, double max, qint64* out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // NaN and infinity fail isfinite. 3.0 passes as 3, 3.5 fails the floor test, and a value equal
    // to min or max passes.
    if (!std::isfinite(d) || d != std::floor(d) || d < min || d > max)
        return false;
    *out = static_cast<qint64>(d);
    return true;
}

bool ParameterKeys::accepts(const Key& key, const QJsonValue& value)
{
    switch (key.type) {
    case Type::Bool: return value.isBool();
    case Type::Int: {
        qint64 ignored = 0;
        return wholeNumber(value, key.min, key.max, &ignored);
    }
    case Type::String:
        if (!value.isString())
            return false;
        // Only the mirror setting limits its text. Every other string key takes any text, the
        // empty one included.
        if (std::strcmp(key.name, "che.video.localViewMirrorSetting") == 0) {
            const QString text = value.toString();
            return text == QLatin1String("default") || text == QLatin1String("forceMirror") ||
                   text == QLatin1String("disableMirror");
        }
        return true;
    case Type::Object: return value.isObject() && acceptsObject(QByteArray(key.name), value.toObject());
    // Read-only keys can never be set, whatever the value.
    case Type::ReadOnlyInt: return false;
    }
    // Reached only when type holds a value outside the enum.
    return false;
}
