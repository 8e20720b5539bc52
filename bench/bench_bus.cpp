// One bus delivery to N subscribers, against calling N std::function objects directly.
#include "MBEventDispatcher.h"
#include "RatioReport.h"

#include <QCoreApplication>

#include <functional>
#include <memory>
#include <vector>

namespace {

class Sink
{
public:
    void onEvent(const QString&, const MBAny& payload) { benchmark::DoNotOptimize(m_sum += payload.cast<int>()); }

private:
    long m_sum = 0;
};

const int kCounts[] = {1, 10, 100};

void busDelivery(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const QString name = QStringLiteral("BENCH_%1").arg(count);
    std::vector<std::unique_ptr<Sink>> sinks;
    for (int i = 0; i < count; ++i) {
        sinks.push_back(std::make_unique<Sink>());
        MBEventDispatcher::instance()->addEventListener(name, &Sink::onEvent, sinks.back().get());
    }
    const MBAny payload(1);
    for (auto _ : state) {
        MBEventDispatcher::instance()->dispatchEvent(name, payload);
    }
    for (auto& sink : sinks) {
        MBEventDispatcher::instance()->removeEventListener(name, &Sink::onEvent, sink.get());
    }
}

void directCalls(benchmark::State& state)
{
    using namespace std::placeholders;
    const int count = static_cast<int>(state.range(0));
    const QString name = QStringLiteral("BENCH_%1").arg(count);
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<std::function<void(const QString&, const MBAny&)>> calls;
    for (int i = 0; i < count; ++i) {
        sinks.push_back(std::make_unique<Sink>());
        calls.emplace_back(std::bind(&Sink::onEvent, sinks.back().get(), _1, _2));
    }
    const MBAny payload(1);
    for (auto _ : state) {
        for (const auto& call : calls) {
            call(name, payload);
        }
    }
}

} // namespace

BENCHMARK(busDelivery)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(directCalls)->Arg(1)->Arg(10)->Arg(100);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int count : kCounts) {
        const std::string n = std::to_string(count);
        pairs.emplace_back("busDelivery/" + n, "directCalls/" + n);
    }
    return LegacyRatioReport::run(argc, argv, pairs);
}
