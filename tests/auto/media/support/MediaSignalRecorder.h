#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVector>

#include <functional>

class HYLiveObject;

// The signals of one engine in the order the main thread received them: the name of each signal
// and its arguments. Connected the way the program connects (automatic), so signals emitted on
// the media SDK's threads arrive queued and those emitted inside a call arrive at once.
class MediaSignalRecorder : public QObject
{
    Q_OBJECT

public:
    struct Signal
    {
        QByteArray name;
        QVariantList args;
    };

    // The first open of a file starts a media judge, which may take up to its 60-s start limit on a
    // loaded machine, then 8 s a file.
    static constexpr int kWaitMs = 75000;

    explicit MediaSignalRecorder(HYLiveObject* object);

    // A signal as text: name(args), texts quoted, maps as {key=value, ...} in key order, e.g.
    // onLiveVolumeChange("", 99) or onLivePrivateSignal("audio_mix_event", {type="stoped"}).
    static QString text(const Signal& signal);

    const QVector<Signal>& signalList() const { return m_signals; }
    // Every signal recorded from index from on, as text.
    QStringList texts(int from = 0) const;
    // The signals named name (every signal when empty), from index from on.
    QVector<Signal> named(const QByteArray& name, int from = 0) const;
    int count(const QByteArray& name, int from = 0) const;
    int size() const { return m_signals.size(); }
    void clear() { m_signals.clear(); }

    // Waits (running the event loop) for a signal named name at index from or later that satisfies
    // match; its index, or -1 on time-out.
    int waitFor(const QByteArray& name, const std::function<bool(const Signal&)>& match = nullptr, int from = 0,
                int timeoutMs = kWaitMs);

private:
    void record(const char* name, const QVariantList& args);

    QVector<Signal> m_signals;
};
