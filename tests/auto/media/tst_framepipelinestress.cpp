#include "RecordingView.h"
#include "SdkI420Frame.h"

#include "HYCpuVideoRender.h"
#include "RtcFrameObserver.h"

#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Sources the producer feeds: the local camera and three remote users.
const int kKeys[] = {RtcFrameObserver::kLocalKey, 11, 12, static_cast<int>(3000000000u)};
constexpr int kOperations = 1000;

} // namespace

// Views registered, replaced and cleared (and deleted at once) while the SDK's threads keep
// delivering frames: no frame may reach a view after it was detached, and nothing may hang.
class tst_FramePipelineStress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void registerAndClearWhileProducing();
};

void tst_FramePipelineStress::registerAndClearWhileProducing()
{
    auto observer = std::make_unique<RtcFrameObserver>();
    std::atomic<bool> producing{true};
    std::atomic<int> fed{0};
    // Two SDK threads, as the camera's and the decoder's.
    auto produce = [&](bool local, int rotation) {
        SdkI420Frame frame(33, 17, 5, 3, rotation);
        while (producing) {
            auto videoFrame = frame.videoFrame();
            if (local) {
                observer->onCaptureVideoFrame(videoFrame);
            } else {
                for (int key : kKeys) {
                    if (key != RtcFrameObserver::kLocalKey)
                        observer->onRenderVideoFrame(static_cast<unsigned int>(key), videoFrame);
                }
            }
            ++fed;
            QThread::yieldCurrentThread();
        }
    };
    std::unique_ptr<QThread> camera(QThread::create(produce, true, 90));
    std::unique_ptr<QThread> decoder(QThread::create(produce, false, 0));
    camera->start();
    decoder->start();

    struct Attached
    {
        std::unique_ptr<RecordingView> recording;
        std::unique_ptr<HYCpuVideoRender> widget;
    };
    std::map<int, Attached> attached;
    QList<std::shared_ptr<RecordingView>> retired;
    QRandomGenerator random(20240611);
    for (int i = 0; i < kOperations; ++i) {
        const int key = kKeys[random.bounded(int(std::size(kKeys)))];
        Attached& slot = attached[key];
        switch (random.bounded(3)) {
        case 0: { // a recording view, replacing whatever was there
            auto view = std::make_unique<RecordingView>(random.bounded(2));
            observer->registVideoRender(view.get(), key);
            if (slot.recording) {
                slot.recording->retire();
                retired.append(std::shared_ptr<RecordingView>(slot.recording.release()));
            }
            slot.widget.reset();
            slot.recording = std::move(view);
            break;
        }
        case 1: { // a real CPU view
            auto widget = std::make_unique<HYCpuVideoRender>(nullptr);
            observer->registVideoRender(widget.get(), key);
            if (slot.recording) {
                slot.recording->retire();
                retired.append(std::shared_ptr<RecordingView>(slot.recording.release()));
            }
            slot.widget = std::move(widget);
            break;
        }
        default: // cleared, and the view deleted at once
            observer->registVideoRender(nullptr, key);
            if (slot.recording)
                slot.recording->retire();
            slot = Attached();
            break;
        }
        if (i % 16 == 0)
            QCoreApplication::processEvents();
    }
    // The producers were really running all along (on a machine loaded with other suites they may be
    // far from done when the views are).
    QTRY_VERIFY_WITH_TIMEOUT(fed > kOperations, 60000);
    // Frames flow to a view registered after all that churn. (On a loaded machine every view of the
    // churn may have gone before a frame reached it, so the churn's own views need not have any.)
    auto last = std::make_unique<RecordingView>();
    observer->registVideoRender(last.get(), 11);
    Attached& lastSlot = attached[11];
    if (lastSlot.recording) {
        lastSlot.recording->retire();
        retired.append(std::shared_ptr<RecordingView>(lastSlot.recording.release()));
    }
    lastSlot.widget.reset();
    QTRY_VERIFY_WITH_TIMEOUT(last->frameCount() > 0, 60000);
    lastSlot.recording = std::move(last);
    producing = false;
    QVERIFY(camera->wait(10000));
    QVERIFY(decoder->wait(10000));

    for (const auto& view : qAsConst(retired)) {
        QCOMPARE(view->framesAfterRetired(), 0);
    }
    // Stops and waits for every render thread, those already cleared included.
    observer.reset();
    attached.clear();
}

QTEST_MAIN(tst_FramePipelineStress)
#include "tst_framepipelinestress.moc"
