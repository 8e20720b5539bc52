/*
 * Checks the live-engine manager and what the media library exports: how the engine kind picks,
 * keeps and drops the engine, how an engine factory takes over its creation, that set-up reports
 * reach connected slots before init returns, the I420-to-ARGB conversion on known colours, and
 * that both exported views answer as IHYLiveVideoView. Several tests share the process-wide
 * manager instance. kindDecidesTheEngine is declared first and so runs first, which makes it the
 * only test that sees the instance with no engine yet. cleanupTestCase releases the instance's
 * engine at the end, and LiveControl records each report it receives as a line of text.
 */
#include "HYCpuVideoRender.h"
#include "HYI420ToARGB.h"
#include "HYLiveEngineManager.h"
#include "HYLiveObject.h"
#include "HYVideoRender.h"
#include "IHYLiveDeviceManager.h"
#include "IHYLiveEngine.h"

#include "RtcStandInSeam.h"

#include <QImage>
#include <QtTest>

namespace {

// A slot object as the program has one: it answers the set-up by choosing devices at once.
class LiveControl : public QObject
{
public:
    // The slots run inside the emitting call when the signal comes on this thread, because Qt then
    // makes the default connection direct; that is what lets the set-up test read the log right
    // after init.
    explicit LiveControl(IHYLiveEngine* engine) : m_engine(engine)
    {
        HYLiveObject* o = engine->object();
        connect(o, &HYLiveObject::onLiveInvalidated, this, [this](const QString&) {
            log.append(QStringLiteral("invalidated"));
            // On invalidation it lists the devices and selects the first microphone. With no
            // microphones, value(0) yields a default entry and that entry's id is passed as it is.
            m_engine->getDeviceManager()->queryDevices();
            m_engine->getDeviceManager()->setCurMicphone(
                m_engine->getDeviceManager()->getDevices().value(HYLiveDeviceMicphone).value(0).id);
        });
        connect(o, &HYLiveObject::onLiveDeviceUpdate, this, [this] { log.append(QStringLiteral("devices")); });
        connect(o, &HYLiveObject::onLiveDeviceMute, this, [this](const QString& uid, int type, bool mute) {
            // Gives, for example, "mute 2147483648 3 1", since the bool formats as 1 or 0.
            log.append(QStringLiteral("mute %1 %2 %3").arg(uid).arg(type).arg(mute));
        });
        // One argument fewer than the signal: the sender can be ignored.
        connect(o, &HYLiveObject::onLiveChannelMessage, this, &LiveControl::onChannelMessage);
    }

    void onChannelMessage(const QString& message) { log.append(message); }

    // Holds the reports in the order they arrived; the tests compare the whole list or its last
    // entry.
    QStringList log;

private:
    // Not owned, so the engine must outlive this object.
    IHYLiveEngine* m_engine;
};

} // namespace

// libStageLink as the program links it: the manager, the engine behind it, the reports that come
// inside a call, the exported conversion and views.
class tst_HYLiveEngineManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanupTestCase();

    void kindDecidesTheEngine();
    void unknownKindHasNoEngine();
    void factoryReplacesTheEngine();
    void setUpReportsInsideTheCall();
    void exportedConversionMatchesKnownColours();
    void exportedViewsAreUsable();
};

// Selecting the Agora kind first makes getLiveEngine return the instance's engine, whatever kind
// the earlier tests left set.
void tst_HYLiveEngineManager::cleanupTestCase()
{
    // The process's engine lives on, as in the program; only its media SDK is stopped.
    HYLiveEngineManager::instance().setLiveEngineType(HYLiveEngineManager::HYLiveEngineAgora);
    if (IHYLiveEngine* engine = HYLiveEngineManager::instance().getLiveEngine())
        engine->release();
}

void tst_HYLiveEngineManager::kindDecidesTheEngine()
{
    HYLiveEngineManager& manager = HYLiveEngineManager::instance();
    // instance() returns the same object on every call.
    QCOMPARE(&manager, &HYLiveEngineManager::instance());
    // Before any kind is set the instance has no engine; this holds only while no earlier test has
    // set a kind.
    QVERIFY(manager.getLiveEngine() == nullptr);
    manager.setLiveEngineType(HYLiveEngineManager::HYLiveEngineAgora);
    IHYLiveEngine* engine = manager.getLiveEngine();
    QVERIFY(engine != nullptr);
    QVERIFY(!engine->isInited());
    QCOMPARE(manager.getLiveEngine(), engine);
    // Choosing None hides the engine but does not destroy it, so choosing Agora again gives back
    // the same pointer.
    manager.setLiveEngineType(HYLiveEngineManager::HYLiveEngineNone);
    QVERIFY(manager.getLiveEngine() == nullptr);
    manager.setLiveEngineType(HYLiveEngineManager::HYLiveEngineAgora);
    QCOMPARE(manager.getLiveEngine(), engine);
}

void tst_HYLiveEngineManager::unknownKindHasNoEngine()
{
    HYLiveEngineManager manager;
    // 2 is cast in as a kind outside the ones named here, and the manager gives no engine for it.
    manager.setLiveEngineType(static_cast<HYLiveEngineManager::HYLiveEngineType>(2));
    QVERIFY(manager.getLiveEngine() == nullptr);
}

void tst_HYLiveEngineManager::factoryReplacesTheEngine()
{
    // A separate manager from the process-wide instance, so its factory does not touch the shared
    // one.
    HYLiveEngineManager manager;
    HYLiveEngineManager::instance().setLiveEngineType(HYLiveEngineManager::HYLiveEngineAgora);
    IHYLiveEngine* made = HYLiveEngineManager::instance().getLiveEngine();
    QVERIFY(made != nullptr);
    QList<int> asked;
    // Records each kind it is asked for and hands back the instance's engine, so no second engine
    // is built.
    manager.setEngineFactory([&](HYLiveEngineManager::HYLiveEngineType type) {
        asked.append(type);
        return made;
    });
    // With no kind set, the factory is not called at all.
    QVERIFY(manager.getLiveEngine() == nullptr);
    manager.setLiveEngineType(HYLiveEngineManager::HYLiveEngineAgora);
    QCOMPARE(manager.getLiveEngine(), made);
    QCOMPARE(manager.getLiveEngine(), made);
    // Only one call, with the Agora kind as 1, even though getLiveEngine ran three times: the
    // manager keeps what the factory returned.
    QCOMPARE(asked, QList<int>{1});
}

void tst_HYLiveEngineManager::setUpReportsInsideTheCall()
{
    RtcStandInSeam::reset();
    HYLiveEngineManager::instance().setLiveEngineType(HYLiveEngineManager::HYLiveEngineAgora);
    IHYLiveEngine* engine = HYLiveEngineManager::instance().getLiveEngine();
    LiveControl control(engine);
    engine->setInitParams({QStringLiteral("tolvaneMedia1")});
    HYLiveJoinParams join;
    // One above the largest signed 32-bit value; the mute report below carries it back unchanged
    // as text.
    join.uid = QStringLiteral("2147483648");
    engine->setJoinParams(join);
    engine->init();
    // The devices were listed and chosen before init returned.
    QCOMPARE(control.log, (QStringList{"invalidated", "devices"}));
    // The microphone chosen inside the invalidation slot is now the current one.
    QCOMPARE(engine->getDeviceManager()->getCurMicphone().id, QStringLiteral("standin-microphone-0"));
    engine->muteLocalVideo(true);
    // The mute report also comes within the call, carrying the uid, type 3 and mute as 1.
    QCOMPARE(control.log.last(), QStringLiteral("mute 2147483648 3 1"));
}

void tst_HYLiveEngineManager::exportedConversionMatchesKnownColours()
{
    // 2x2 pixels: one chroma sample. Y 235 with neutral chroma is white, Y 16 black.
    const uint8_t y[4] = {235, 16, 16, 235};
    const uint8_t u[1] = {128};
    const uint8_t v[1] = {128};
    QImage image(2, 2, QImage::Format_ARGB32);
    // The strides are 2 for Y and 1 for each chroma plane, and the destination stride is the
    // image's own; the call returns 0.
    QCOMPARE(I420ToARGB(y, 2, u, 1, v, 1, image.bits(), image.bytesPerLine(), 2, 2), 0);
    // Y row 0 is 235, 16 and row 1 is 16, 235, so (0,0) and (1,1) are white and (1,0) is black.
    // qRgb sets alpha to 255, so the conversion must write opaque pixels.
    QCOMPARE(image.pixel(0, 0), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(1, 0), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(1, 1), qRgb(255, 255, 255));
}

void tst_HYLiveEngineManager::exportedViewsAreUsable()
{
    QWidget tile;
    // With true as the second argument, the holder reports mode 1, the same as the CPU view; with
    // false, as in the OpenGL tests, it holds an OpenGL child.
    HYVideoRender view(&tile, true);
    HYCpuVideoRender camera(&tile);
    IHYLiveVideoView* asView = &view;
    QCOMPARE(asView->getRenderMode(), 1);
    QCOMPARE(static_cast<IHYLiveVideoView*>(&camera)->getRenderMode(), 1);
}

QTEST_MAIN(tst_HYLiveEngineManager)
#include "tst_hyliveenginemanager.moc"
