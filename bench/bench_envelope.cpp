// Class messages at a sustained 1000 a second: building an envelope, and receiving one (parse,
// sender check, duplicate filter with its steady-state 3 s of remembered ids, dispatch to the four
// classroom handlers), against a bare QJsonDocument parse and serialise of the same envelope.
#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <vector>

namespace {

const QString kContent = QStringLiteral(R"({"contentType":"CanDoodle","userId":1001,"enable":true})");
constexpr int kSender = 1000;

// A classroom handler: accepts its own type only, as the video wall, chat, courseware and window do.
class Handler : public KLAgoraLiveMessageHandler
{
public:
    explicit Handler(QString type) : type(std::move(type)) { KLAgoraLiveNotify::instance().addHandler(this); }
    ~Handler() { KLAgoraLiveNotify::instance().removeHandler(this); }
    bool supportType(const QString& t) override { return t == type; }
    void onRcv(const QString&, const QVariantMap& content, int sender, int target) override
    {
        benchmark::DoNotOptimize(sum += content.size() + sender + target);
    }
    QString type;
    long sum = 0;
};

// One new envelope per message, each with a fresh id, the clock advancing 1 ms per message.
std::vector<QString> makeEnvelopes(int count)
{
    std::vector<QString> envelopes;
    envelopes.reserve(count);
    for (int i = 0; i < count; ++i) {
        envelopes.push_back(QString::fromUtf8(
            KLAgoraEnvelope::build("classcontrol", kContent, 1001, KLAgoraEnvelope::newMessageId(), kSender)));
    }
    return envelopes;
}

void buildEnvelope(benchmark::State& state)
{
    for (auto _ : state) {
        const QByteArray text =
            KLAgoraEnvelope::build("classcontrol", kContent, 1001, KLAgoraEnvelope::newMessageId(), kSender);
        benchmark::DoNotOptimize(text.constData());
    }
}

void receiveEnvelope(benchmark::State& state)
{
    Handler wall("classcontrol"), chat("chatcontrol"), courseware("pptcontrol"), window("cmdcontrol");
    KLAgoraMessageManager manager;
    qint64 nowMs = 0;
    manager.setClock([&nowMs] { return nowMs; });
    // Fill the filter to its steady state at 1000 messages a second: ids of the last 3 s.
    for (const QString& text : makeEnvelopes(3000)) {
        manager.onChannelMessage(text, QString::number(kSender));
        ++nowMs;
    }
    const std::vector<QString> envelopes = makeEnvelopes(20000);
    const QString sender = QString::number(kSender);
    size_t next = 0;
    for (auto _ : state) {
        // A copy that the other path brings later is the cheap case; every message here is new.
        manager.onChannelMessage(envelopes[next], sender);
        ++nowMs;
        if (++next == envelopes.size()) {
            state.PauseTiming();
            next = 0;
            nowMs += 10000; // these ids are forgotten by now
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(wall.sum);
}

void roundTrip(benchmark::State& state)
{
    Handler wall("classcontrol"), chat("chatcontrol"), courseware("pptcontrol"), window("cmdcontrol");
    KLAgoraMessageManager manager;
    qint64 nowMs = 0;
    manager.setClock([&nowMs] { return nowMs; });
    const QString sender = QString::number(kSender);
    for (auto _ : state) {
        const QString text = QString::fromUtf8(
            KLAgoraEnvelope::build("classcontrol", kContent, 1001, KLAgoraEnvelope::newMessageId(), kSender));
        manager.onChannelMessage(text, sender);
        manager.onChannelMessage(text, sender); // the second path's copy, dropped
        ++nowMs;
    }
}

void bareJsonParseSerialise(benchmark::State& state)
{
    const std::vector<QString> envelopes = makeEnvelopes(1000);
    size_t next = 0;
    for (auto _ : state) {
        const QJsonDocument document = QJsonDocument::fromJson(envelopes[next].toUtf8());
        const QByteArray text = document.toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(text.constData());
        next = (next + 1) % envelopes.size();
    }
}

} // namespace

BENCHMARK(buildEnvelope)->MinTime(0.3);
BENCHMARK(receiveEnvelope)->MinTime(0.3);
BENCHMARK(roundTrip)->MinTime(0.3);
BENCHMARK(bareJsonParseSerialise)->MinTime(0.3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return LegacyRatioReport::run(argc, argv,
                            {{"buildEnvelope/min_time:0.300", "bareJsonParseSerialise/min_time:0.300"},
                             {"receiveEnvelope/min_time:0.300", "bareJsonParseSerialise/min_time:0.300"},
                             {"roundTrip/min_time:0.300", "bareJsonParseSerialise/min_time:0.300"}});
}
