#include "RtcPeer.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QtTest>

using namespace agora::rtc;

// The engine-parameter interface: which keys and values it takes, all-or-nothing application of
// a set, and what reads back. What the values do is shown by the suites of their subjects.
class tst_RtcParameters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void setAndReadBack_data();
    void setAndReadBack();
    void defaults_data();
    void defaults();
};

void tst_RtcParameters::init()
{
    // QtTest runs init before every test function and every data row, so each RtcPeer starts from
    // a freshly reset seam.
    RtcStandInSeam::reset();
}

void tst_RtcParameters::cleanup()
{
    // Resetting again after the run keeps the seam's state from reaching whatever runs after this
    // suite.
    RtcStandInSeam::reset();
}

void tst_RtcParameters::setAndReadBack_data()
{
    // call: setBool, setInt, setString, setObject or setParameters; value: "true"/"false", a
    // number, a text or JSON. readKey and readValue (bool or int) check what reads back; an invalid
    // readValue checks nothing.
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QByteArray>("readKey");
    QTest::addColumn<QVariant>("readValue");

    // The setters report failure as a negated error code, so a rejected value is expected as
    // -kErrInvalidArgument, and a row that succeeds expects 0.
    const int bad = -kErrInvalidArgument;
    // Set through the rtc name and read through the che name: the two audio-mute keys share one
    // value, so the write is seen under the other name.
    QTest::newRow("own audio muted by the rtc key")
        << QByteArray("setBool") << QByteArray("rtc.audio.mute_me") << QByteArray("true") << 0
        << QByteArray("che.audio.mute_me") << QVariant(true);
    QTest::newRow("own video muted") << QByteArray("setBool") << QByteArray("rtc.video.mute_me") << QByteArray("true")
                                     << 0 << QByteArray("rtc.video.mute_me") << QVariant(true);
    // The che key turns capture off and rtc.video.capture then reads false, so these two names
    // share one value too.
    QTest::newRow("capture off by the che key")
        << QByteArray("setBool") << QByteArray("che.video.local.capture") << QByteArray("false") << 0
        << QByteArray("rtc.video.capture") << QVariant(false);
    QTest::newRow("local render off") << QByteArray("setBool") << QByteArray("che.video.local.render")
                                      << QByteArray("false") << 0 << QByteArray("che.video.local.render")
                                      << QVariant(false);
    QTest::newRow("local send off") << QByteArray("setBool") << QByteArray("che.video.local.send")
                                    << QByteArray("false") << 0 << QByteArray("che.video.local.send")
                                    << QVariant(false);
    // 0 and 400 are both taken; the rows below show that 401 and -1 are refused.
    QTest::newRow("record volume 400") << QByteArray("setInt") << QByteArray("che.audio.record.signal.volume")
                                       << QByteArray("400") << 0 << QByteArray("che.audio.record.signal.volume")
                                       << QVariant(400);
    QTest::newRow("record volume 0") << QByteArray("setInt") << QByteArray("che.audio.record.signal.volume")
                                     << QByteArray("0") << 0 << QByteArray("che.audio.record.signal.volume")
                                     << QVariant(0);
    // A refused value leaves the key as it was: after 401 is turned down, the read still gives
    // 100, the value the defaults test reads on a fresh peer.
    QTest::newRow("record volume 401") << QByteArray("setInt") << QByteArray("che.audio.record.signal.volume")
                                       << QByteArray("401") << bad << QByteArray("che.audio.record.signal.volume")
                                       << QVariant(100);
    QTest::newRow("playout volume -1") << QByteArray("setInt") << QByteArray("che.audio.playout.signal.volume")
                                       << QByteArray("-1") << bad << QByteArray("che.audio.playout.signal.volume")
                                       << QVariant(100);
    // Capture type 2 is taken but 3 is refused, and the key still reads its fresh value of 0.
    QTest::newRow("capture type 2") << QByteArray("setInt") << QByteArray("che.video.videoCaptureType")
                                    << QByteArray("2") << 0 << QByteArray("che.video.videoCaptureType") << QVariant(2);
    QTest::newRow("capture type 3") << QByteArray("setInt") << QByteArray("che.video.videoCaptureType")
                                    << QByteArray("3") << bad << QByteArray("che.video.videoCaptureType")
                                    << QVariant(0);
    QTest::newRow("mixing volume 100") << QByteArray("setInt") << QByteArray("che.audio.set_file_as_playout_volume")
                                       << QByteArray("100") << 0 << QByteArray("che.audio.set_file_as_playout_volume")
                                       << QVariant(100);
    // The publish volume refuses 101, and its read still gives 100.
    QTest::newRow("mixing publish volume 101")
        << QByteArray("setInt") << QByteArray("che.audio.set_file_as_playout_publish_volume") << QByteArray("101")
        << bad << QByteArray("che.audio.set_file_as_playout_publish_volume") << QVariant(100);
    // Rows with an empty readKey and an invalid readValue check only the return code.
    QTest::newRow("mirror disableMirror") << QByteArray("setString") << QByteArray("che.video.localViewMirrorSetting")
                                          << QByteArray("disableMirror") << 0 << QByteArray() << QVariant();
    QTest::newRow("mirror sideways") << QByteArray("setString") << QByteArray("che.video.localViewMirrorSetting")
                                     << QByteArray("sideways") << bad << QByteArray() << QVariant();
    // An interval of 100 with smooth 3 is taken and an interval of 0 turns indication off, while
    // an interval of 5 or a smooth of 11 is refused.
    QTest::newRow("volume indication 100 ms")
        << QByteArray("setObject") << QByteArray("che.audio.volume_indication")
        << QByteArray(R"({"interval":100,"smooth":3})") << 0 << QByteArray() << QVariant();
    QTest::newRow("volume indication off") << QByteArray("setObject") << QByteArray("che.audio.volume_indication")
                                           << QByteArray(R"({"interval":0})") << 0 << QByteArray() << QVariant();
    QTest::newRow("volume indication 5 ms")
        << QByteArray("setObject") << QByteArray("che.audio.volume_indication")
        << QByteArray(R"({"interval":5,"smooth":3})") << bad << QByteArray() << QVariant();
    QTest::newRow("volume indication smooth 11")
        << QByteArray("setObject") << QByteArray("che.audio.volume_indication")
        << QByteArray(R"({"interval":100,"smooth":11})") << bad << QByteArray() << QVariant();
    // 4294967295 is the largest value a 32-bit unsigned uid can hold, and it is taken; a uid of -1
    // is refused.
    QTest::newRow("peer audio muted, largest uid")
        << QByteArray("setObject") << QByteArray("rtc.audio.mute_peer")
        << QByteArray(R"({"uid":4294967295,"mute":true})") << 0 << QByteArray() << QVariant();
    QTest::newRow("peer video muted, negative uid")
        << QByteArray("setObject") << QByteArray("rtc.video.mute_peer") << QByteArray(R"({"uid":-1,"mute":true})")
        << bad << QByteArray() << QVariant();
    // An object with no "mute" member is refused, even though its uid is valid.
    QTest::newRow("peer muted without mute") << QByteArray("setObject") << QByteArray("rtc.video.mute_peer")
                                             << QByteArray(R"({"uid":5})") << bad << QByteArray() << QVariant();
    // The uid name is not quoted, so the text is not valid JSON and is refused before any member
    // is looked at.
    QTest::newRow("object not JSON") << QByteArray("setObject") << QByteArray("rtc.audio.mute_peer")
                                     << QByteArray(R"({uid:5,"mute":true})") << bad << QByteArray() << QVariant();
    // Starting a mixing file needs a filePath and a cycle count above 0; leaving out either one is
    // refused.
    QTest::newRow("mixing without a file")
        << QByteArray("setObject") << QByteArray("che.audio.start_file_as_playout")
        << QByteArray(R"({"loopback":false,"replace":false,"cycle":1})") << bad << QByteArray() << QVariant();
    QTest::newRow("mixing zero cycles") << QByteArray("setObject") << QByteArray("che.audio.start_file_as_playout")
                                        << QByteArray(R"({"filePath":"/x.mp3","cycle":0})") << bad << QByteArray()
                                        << QVariant();
    // Pausing with nothing playing fails with -kErrNotReady, while the stop row below returns 0 in
    // the same state.
    QTest::newRow("pause with nothing playing")
        << QByteArray("setBool") << QByteArray("che.audio.pause_file_as_playout") << QByteArray("true")
        << int(-kErrNotReady) << QByteArray() << QVariant();
    QTest::newRow("stop with nothing playing") << QByteArray("setBool") << QByteArray("che.audio.stop_file_as_playout")
                                               << QByteArray("true") << 0 << QByteArray() << QVariant();
    // A key takes only values of its own type: a number for a bool key and a bool for a number key
    // are both refused, and the stored value stays as it was.
    QTest::newRow("bool key given a number")
        << QByteArray("setInt") << QByteArray("rtc.audio.mute_me") << QByteArray("1") << bad
        << QByteArray("rtc.audio.mute_me") << QVariant(false);
    QTest::newRow("number key given a bool")
        << QByteArray("setBool") << QByteArray("che.audio.record.signal.volume") << QByteArray("true") << bad
        << QByteArray("che.audio.record.signal.volume") << QVariant(100);
    QTest::newRow("unknown key") << QByteArray("setBool") << QByteArray("che.audio.mute_everybody")
                                 << QByteArray("true") << bad << QByteArray() << QVariant();
    // A get_ key can be read but not set, so writing it is refused.
    QTest::newRow("read-only key") << QByteArray("setInt") << QByteArray("che.audio.get_mixing_file_length_ms")
                                   << QByteArray("5") << bad << QByteArray() << QVariant();
    // setParameters takes a JSON object that maps key names to values, which is why its key column
    // is left empty.
    QTest::newRow("set of both audio mutes") << QByteArray("setParameters") << QByteArray()
                                             << QByteArray(R"({"rtc.audio.mute_me":true,"che.audio.mute_me":true})")
                                             << 0 << QByteArray("rtc.audio.mute_me") << QVariant(true);
    QTest::newRow("set of the four video members")
        << QByteArray("setParameters") << QByteArray()
        << QByteArray(
               R"({"rtc.video.capture":false,"che.video.local.capture":false,"che.video.local.render":false,"che.video.local.send":false})")
        << 0 << QByteArray("che.video.local.send") << QVariant(false);
    // A value can itself be an object; here stream 0 is taken, and the next row shows that stream
    // 2 is refused.
    QTest::newRow("set with a nested object")
        << QByteArray("setParameters") << QByteArray()
        << QByteArray(R"({"che.video.setstream":{"uid":100,"stream":0}})") << 0 << QByteArray() << QVariant();
    QTest::newRow("set with stream 2") << QByteArray("setParameters") << QByteArray()
                                       << QByteArray(R"({"che.video.setstream":{"uid":100,"stream":2}})") << bad
                                       << QByteArray() << QVariant();
    // All or nothing: the string "no" for a bool key fails the whole set, so rtc.video.mute_me
    // still reads false even though it comes first in the object.
    QTest::newRow("set all or nothing") << QByteArray("setParameters") << QByteArray()
                                        << QByteArray(R"({"rtc.video.mute_me":true,"che.video.local.send":"no"})")
                                        << bad << QByteArray("rtc.video.mute_me") << QVariant(false);
    // JSON cut off before its closing brace is refused, and nothing from it is applied.
    QTest::newRow("set not JSON") << QByteArray("setParameters") << QByteArray()
                                  << QByteArray(R"({"rtc.audio.mute_me":true)") << bad
                                  << QByteArray("rtc.audio.mute_me") << QVariant(false);
    // An empty object and a top-level array are both refused, so a set must name at least one key
    // inside an object.
    QTest::newRow("set empty") << QByteArray("setParameters") << QByteArray() << QByteArray("{}") << bad << QByteArray()
                               << QVariant();
    QTest::newRow("set of an array") << QByteArray("setParameters") << QByteArray()
                                     << QByteArray(R"([{"rtc.audio.mute_me":true}])") << bad << QByteArray()
                                     << QVariant();
}

void tst_RtcParameters::setAndReadBack()
{
    QFETCH(QByteArray, call);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(int, expected);
    QFETCH(QByteArray, readKey);
    QFETCH(QVariant, readValue);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // No row expects 1, so a call name that matches no branch fails the compare below.
    int result = 1;
    if (call == "setBool")
        result = peer.setBool(key.constData(), value == "true");
    else if (call == "setInt")
        result = peer.setInt(key.constData(), value.toInt());
    else if (call == "setString")
        result = peer.setString(key.constData(), value.constData());
    else if (call == "setObject")
        result = peer.setObject(key.constData(), value.constData());
    else if (call == "setParameters")
        result = peer.setParameters(value.constData());
    QCOMPARE(result, expected);

    // An invalid readValue marks a row that checks only the return code.
    if (!readValue.isValid())
        return;
    if (readValue.type() == QVariant::Bool) {
        // Seeding the output with the opposite of the expected value makes a getter that returns 0
        // without writing its output fail the compare.
        bool read = !readValue.toBool();
        QCOMPARE(peer.getBool(readKey.constData(), &read), 0);
        QCOMPARE(read, readValue.toBool());
    } else {
        // -12345 is a seed that no row expects, so an output that was never written shows up as a
        // mismatch.
        int read = -12345;
        QCOMPARE(peer.getInt(readKey.constData(), &read), 0);
        QCOMPARE(read, readValue.toInt());
    }
}

void tst_RtcParameters::defaults_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("audio not muted") << QByteArray("che.audio.mute_me") << QVariant(false);
    QTest::newRow("video not muted") << QByteArray("rtc.video.mute_me") << QVariant(false);
    QTest::newRow("capturing") << QByteArray("rtc.video.capture") << QVariant(true);
    QTest::newRow("rendering") << QByteArray("che.video.local.render") << QVariant(true);
    QTest::newRow("sending") << QByteArray("che.video.local.send") << QVariant(true);
    QTest::newRow("record volume") << QByteArray("che.audio.record.signal.volume") << QVariant(100);
    QTest::newRow("playout volume") << QByteArray("che.audio.playout.signal.volume") << QVariant(100);
    QTest::newRow("capture type") << QByteArray("che.video.videoCaptureType") << QVariant(0);
    // With no file mixing, the played-time read fails with -kErrNotReady, and that error code is
    // the expected value.
    QTest::newRow("nothing mixing") << QByteArray("che.audio.get_mixing_file_played_ms") << QVariant(-kErrNotReady);
    // rtc.log_file holds text, so reading it with getInt fails with -kErrInvalidArgument.
    QTest::newRow("text key") << QByteArray("rtc.log_file") << QVariant(-kErrInvalidArgument);
}

void tst_RtcParameters::defaults()
{
    QFETCH(QByteArray, key);
    QFETCH(QVariant, value);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // Bool rows expect the getter to succeed, and the output is seeded with the opposite value for
    // the same reason as in setAndReadBack.
    if (value.type() == QVariant::Bool) {
        bool read = !value.toBool();
        QCOMPARE(peer.getBool(key.constData(), &read), 0);
        QCOMPARE(read, value.toBool());
        return;
    }
    int read = -12345;
    const int rc = peer.getInt(key.constData(), &read);
    // A negative return is compared in place of the value, so one column can hold either an
    // integer or an expected error code; for example, rc -kErrNotReady must equal the row's
    // -kErrNotReady.
    QCOMPARE(rc < 0 ? rc : read, value.toInt());
}

QTEST_GUILESS_MAIN(tst_RtcParameters)
#include "tst_rtcparameters.moc"
