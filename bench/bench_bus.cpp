// One bus event delivered to 1, 10 and 100 subscribers, against calling the same number of
// std::function objects directly, in deliveries (one subscriber reached) per CPU-second of the
// calling thread. Both sides run on the bus's own thread, where delivery is synchronous.
#include "MBEventDispatcher.h"
#include "RatioReport.h"

#include <QCoreApplication>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// CPU time each side spends in one round; rounds end on the first batch past it.
constexpr double kRoundCpuSeconds = 0.25;

class Sink
{
public:
    void onEvent(const QString&, const MBAny& payload) { benchmark::DoNotOptimize(m_sum += payload.cast<int>()); }

private:
    long m_sum = 0;
};

// Runs batch until the calling thread has spent kRoundCpuSeconds on it; units are what one batch
// does.
bench::Sample runFor(double unitsPerBatch, const std::function<void()>& batch)
{
    const double start = bench::threadCpuSeconds();
    double units = 0.0;
    double spent = 0.0;
    do {
        batch();
        units += unitsPerBatch;
        spent = bench::threadCpuSeconds() - start;
    } while (spent < kRoundCpuSeconds);
    return {units, spent};
}

// Subscribers of one event name on the process-wide bus, for the whole run.
class BusSide
{
public:
    explicit BusSide(int count) : m_name(QStringLiteral("BENCH_%1").arg(count)), m_sinks(size_t(count))
    {
        for (auto& sink : m_sinks) {
            sink = std::make_unique<Sink>();
            MBEventDispatcher::instance()->addEventListener(m_name, &Sink::onEvent, sink.get());
        }
    }
    ~BusSide()
    {
        for (auto& sink : m_sinks) {
            MBEventDispatcher::instance()->removeEventListener(m_name, &Sink::onEvent, sink.get());
        }
    }
    BusSide(const BusSide&) = delete;
    BusSide& operator=(const BusSide&) = delete;

    bench::Sample round()
    {
        const MBAny payload(1);
        constexpr int kEvents = 1000;
        return runFor(double(kEvents) * double(m_sinks.size()), [&] {
            for (int i = 0; i < kEvents; ++i) {
                MBEventDispatcher::instance()->dispatchEvent(m_name, payload);
            }
        });
    }

private:
    QString m_name;
    std::vector<std::unique_ptr<Sink>> m_sinks;
};

// The same subscribers reached through std::function objects called in a loop.
class DirectSide
{
public:
    explicit DirectSide(int count) : m_name(QStringLiteral("BENCH_%1").arg(count)), m_sinks(size_t(count))
    {
        using namespace std::placeholders;
        for (auto& sink : m_sinks) {
            sink = std::make_unique<Sink>();
            m_calls.emplace_back(std::bind(&Sink::onEvent, sink.get(), _1, _2));
        }
    }

    bench::Sample round()
    {
        const MBAny payload(1);
        constexpr int kEvents = 1000;
        return runFor(double(kEvents) * double(m_calls.size()), [&] {
            for (int i = 0; i < kEvents; ++i) {
                for (const auto& call : m_calls) {
                    call(m_name, payload);
                }
            }
        });
    }

private:
    QString m_name;
    std::vector<std::unique_ptr<Sink>> m_sinks;
    std::vector<std::function<void(const QString&, const MBAny&)>> m_calls;
};

struct Case
{
    int subscribers;
    double goal;
};

// The bus looks the name up, copies the subscriber list and goes through a signal once per
// event, so the few-subscriber cases carry that cost over a handful of calls.
const Case kCases[] = {{1, 0.05}, {10, 0.2}, {100, 0.5}};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::RatioReport report(argc, argv);
    for (const Case& c : kCases) {
        auto bus = std::make_shared<BusSide>(c.subscribers);
        auto direct = std::make_shared<DirectSide>(c.subscribers);
        const std::string subscribers =
            std::to_string(c.subscribers) + (c.subscribers == 1 ? " subscriber" : " subscribers");
        report.add({"bus delivery to " + subscribers, "deliveries per CPU-s", c.goal, [bus] { return bus->round(); },
                    [direct] { return direct->round(); }});
    }
    return report.run();
}
