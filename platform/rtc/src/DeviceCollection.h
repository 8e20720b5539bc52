/*
 * Holds a copy of one kind's device list and answers count and per-index name and id lookups,
 * writing into fixed-size caller buffers. The object deletes itself in release(). Its private
 * destructor rules out stack instances and a plain delete.
 */
#pragma once

#include "StandInMachine.h"

#include "RtcStandInEngine.h"

#include <QVector>

#include <algorithm>
#include <cstring>

// A snapshot of the devices of one kind, taken when it was asked for.
template <class Interface> class DeviceCollection final : public Interface
{
public:
    explicit DeviceCollection(QVector<StandInMachine::Device> devices) : m_devices(std::move(devices)) {}

    int getCount() override { return m_devices.size(); }

    int getDevice(int index, char deviceName[agora::rtc::kDeviceTextBytes],
                  char deviceId[agora::rtc::kDeviceTextBytes]) override
    {
        // An out-of-range index or a null buffer returns the negated invalid-argument code and
        // leaves both buffers untouched.
        if (index < 0 || index >= m_devices.size() || deviceName == nullptr || deviceId == nullptr)
            return -agora::rtc::kErrInvalidArgument;
        copyText(m_devices.at(index).name, deviceName);
        copyText(m_devices.at(index).id, deviceId);
        return 0;
    }

    void release() override { delete this; }

    // Cut to fit, always terminated.
    static void copyText(const QByteArray& text, char* out)
    {
        // At most kDeviceTextBytes - 1 bytes are copied. If it were 8, a 10-byte name would keep
        // its first 7 bytes plus the terminator.
        const size_t bytes = std::min<size_t>(size_t(text.size()), agora::rtc::kDeviceTextBytes - 1);
        std::memcpy(out, text.constData(), bytes);
        out[bytes] = '\0';
    }

private:
    ~DeviceCollection() = default;

    QVector<StandInMachine::Device> m_devices;
};
