/*
 * Turns each parameter call into key and value pairs and hands them to the shared engine core,
 * recording every call through RecordedCall and returning what done() is given. Arguments that
 * cannot form a pair, such as a null key, a null string value or text that is not a JSON object,
 * are answered with the negative invalid-argument code before the core is reached. The object
 * holds the core by shared pointer, so it stays callable after the engine is released, and the
 * core decides the answer then.
 */
#include "EngineParameters.h"

#include "CallLog.h"
#include "EngineCore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

using agora::rtc::kErrInvalidArgument;
using T = CallLog;

namespace {

// Succeeds only for text whose JSON is an object; null, parse errors, arrays and scalars all fail,
// and *object is left untouched on failure.
bool parseObject(const char* text, QJsonObject* object)
{
    if (text == nullptr)
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *object = document.object();
    return true;
}

} // namespace

EngineParameters::EngineParameters(std::shared_ptr<EngineCore> core) : m_core(std::move(core)) {}

// The destructor is private, so this is the only way to destroy the object, which must therefore
// have been made with new.
void EngineParameters::release()
{
    delete this;
}

int EngineParameters::setBool(const char* key, bool value)
{
    RecordedCall call(*m_core, "setBool", {T::text(key), T::text(value)});
    if (key == nullptr)
        return call.done(-kErrInvalidArgument);
    return call.done(m_core->setParameters({{QByteArray(key), QJsonValue(value)}}, "setBool"));
}

int EngineParameters::setInt(const char* key, int value)
{
    RecordedCall call(*m_core, "setInt", {T::text(key), T::text(value)});
    if (key == nullptr)
        return call.done(-kErrInvalidArgument);
    return call.done(m_core->setParameters({{QByteArray(key), QJsonValue(value)}}, "setInt"));
}

int EngineParameters::setString(const char* key, const char* value)
{
    RecordedCall call(*m_core, "setString", {T::text(key), T::text(value)});
    if (key == nullptr || value == nullptr)
        return call.done(-kErrInvalidArgument);
    return call.done(m_core->setParameters({{QByteArray(key), QJsonValue(QString::fromUtf8(value))}}, "setString"));
}

// Unlike setParameters, an empty object "{}" is accepted here as the value of key.
int EngineParameters::setObject(const char* key, const char* value)
{
    RecordedCall call(*m_core, "setObject", {T::text(key), T::text(value)});
    QJsonObject object;
    if (key == nullptr || !parseObject(value, &object))
        return call.done(-kErrInvalidArgument);
    return call.done(m_core->setParameters({{QByteArray(key), QJsonValue(object)}}, "setObject"));
}

// Each top-level member becomes one parameter, and all of them go to the core in one call so that
// none is applied unless every one passes its checks. An empty object is refused. QJsonObject
// iterates in key order, so that is the order the values are handed on in.
int EngineParameters::setParameters(const char* parameters)
{
    RecordedCall call(*m_core, "setParameters", {T::text(parameters)});
    QJsonObject object;
    if (!parseObject(parameters, &object) || object.isEmpty())
        return call.done(-kErrInvalidArgument);
    QVector<EngineCore::Parameter> values;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        values.append({it.key().toUtf8(), it.value()});
    return call.done(m_core->setParameters(values, "setParameters"));
}

// A null key is passed on unchanged; the core decides the answer for it.
int EngineParameters::getBool(const char* key, bool& value)
{
    RecordedCall call(*m_core, "getBool", {T::text(key)});
    return call.done(m_core->getBool(key, &value));
}

int EngineParameters::getInt(const char* key, int& value)
{
    RecordedCall call(*m_core, "getInt", {T::text(key)});
    return call.done(m_core->getInt(key, &value));
}
