/*
 * Loads the Chinese and English catalogues from resources and checks them against a table of
 * expected messages written out here. Each table row is a context, a source and a Chinese
 * rendering. The same rows feed both the Chinese check, which must return that exact rendering,
 * and the English check, which must find no message at all. A further table lists near-misses and
 * other texts for which the Chinese catalogue must hold no message, because lookups match context
 * and source exactly.
 */
#include <QTranslator>
#include <QtTest>

#include <vector>

namespace {

// The context stays a plain char string as QTranslator::translate takes it; the UTF-16 literals
// let the Chinese text and U+00A0 be written out directly.
struct Message
{
    const char* context;
    const char16_t* source;
    const char16_t* rendering;
};

// Every message of the Chinese catalogue, written out a second time here, so a changed or dropped
// character in the catalogue shows. Sources keep their leading and trailing spaces and
// the no-break spaces (U+00A0) of the network hint.
const std::vector<Message>& chineseMessages()
{
    // Built once, on first call, and shared by reference by both data functions.
    static const std::vector<Message> table = {
        {"QClassRoomWidget", u"Bad", u"差"},
        {"QClassRoomWidget", u"Do u want to quit the class room ?", u"是否退出课堂？"},
        {"QClassRoomWidget", u"Good", u"良好"},
        {"QClassRoomWidget", u"Normal", u"一般"},
        {"QObject", u"Abnormal", u"不正常"},
        {"QObject", u"Click to play the audio", u"点击播放"},
        {"QObject", u"Click to stop the audio", u"点击停止"},
        {"QObject", u"Do you want to delete all ppt caches ?", u"是否删除所有PPT缓存？"},
        {"QObject", u"Do you want to delete this PPT ?", u"是否删除该PPT？"},
        {"QObject", u"Do you want to quit the platform ?", u"是否退出平台？"},
        {"QObject", u"Enter", u"进入课堂"},
        {"QObject", u"Finish", u"课程结束"},
        {"QObject", u"Network test failed !", u"网络测试失败！"},
        {"QObject", u"Normal  ", u"正常"},
        {"QObject", u"you has been ejected by system!", u"你已被系统弹出！"},
        {"KLClassRoomView", u"Close", u"关闭"},
        {"KLClassRoomView", u"Good", u"良好"},
        {"KLClassRoomView", u"Help", u"帮助"},
        {"KLClassRoomView", u"Hide", u"隐藏"},
        {"KLClassRoomView", u"Tolvane Live Room", u"教室"},
        {"KLLessonListItem", u"BeiJing Time : ", u"北京时间 : "},
        {"KLLessonListItem", u"Course Level:", u"课程等级："},
        {"KLLessonListItem", u"Delete PPT", u"删除课件"},
        {"KLLessonListItem", u"Download PPT", u"下载课件"},
        {"KLLessonListItem", u"Local Time : ", u"本地时间 : "},
        {"KLLessonListItem", u"Members:", u"课程成员："},
        {"KLLessonListItem", u"Preview PPT", u"预览课件"},
        {"KLLessonListItem", u"Videos", u"录屏回放"},
        {"KLLessonListItem", u"Waiting", u"未开始"},
        {"KLLoginWidget", u"Email", u"账号"},
        {"KLLoginWidget", u"Forget ？", u"忘记密码？"},
        {"KLLoginWidget", u"Login", u"登录"},
        {"KLLoginWidget", u"Login...", u"登录中..."},
        {"KLLoginWidget", u"Password not kept: no keyring", u"密码未保存：无密钥环"},
        {"KLLoginWidget", u"Remember", u"记住密码"},
        {"KLLoginWidget", u"password", u"密码"},
        {"KLLoginWidget", u"pls enter your account !", u"请输入账号！"},
        {"KLLoginWidget", u"pls enter your password !", u"请输入密码！"},
        {"KLMainWidget", u" Materials", u"课件"},
        {"KLMainWidget", u" Settings", u" 设备检测"},
        {"KLMainWidget", u"Clear Files", u"清理缓存"},
        {"KLMainWidget", u"Lesson List", u"课程列表"},
        {"KLMainWidget", u"Schedule", u"课表"},
        {"KLMessageBox", u"No", u"取消"},
        {"KLMessageBox", u"Tips", u"提示"},
        {"KLMessageBox", u"Yes", u"确认"},
        {"KLNetworkDisconnectView", u"Disconnected to media server or signal server，pls wait for resume！",
         u"已经和流媒体服务或信令服务断开连接，请等待恢复！"},
        {"KLTestMainWidget",
         u"After the test, the platform will restart automatically.\nYou can enter the classroom directly after the "
         u"auto restart.\nIf you change any devices, please test again.",
         u"检测结束后检测结果将保存，如果没有异常出现你可以正常进入教室，如果你的设备有改动请再次进行设备检测。"},
        {"KLTestMainWidget", u"Again", u"重来"},
        {"KLTestMainWidget", u"Camera", u"摄像头"},
        {"KLTestMainWidget", u"Can you hear the sound?", u"能否听到声音"},
        {"KLTestMainWidget", u"Click to play the audio", u"点击播放"},
        {"KLTestMainWidget", u"Finish", u"结束"},
        {"KLTestMainWidget", u"Headphone", u"扬声器"},
        {"KLTestMainWidget", u"Is the purple bar moving while you are speaking?", u"当你说话的时候进度条是否有跳动？"},
        {"KLTestMainWidget", u"Microphone", u"麦克风"},
        {"KLTestMainWidget", u"NO", u"否"},
        {"KLTestMainWidget", u"Network Test", u"网络测试"},
        {"KLTestMainWidget", u"Network Testing", u"正在测试网络"},
        {"KLTestMainWidget", u"Normal", u"正常"},
        {"KLTestMainWidget", u"Oops, No Network !", u"网络异常！"},
        {"KLTestMainWidget", u"Please get your headset ready !", u"请准备好你的耳麦！"},
        {"KLTestMainWidget",
         u"Please make sure your computer\u00a0is\u00a0connected\u00a0to the\u00a0cable or WiFi\u00a0network\u00a0",
         u"请确保你的电脑已经连接上网络！"},
        {"KLTestMainWidget", u"Please say I am ready !", u"请说我已经准备好了！"},
        {"KLTestMainWidget", u"Test Result", u"检测结果"},
        {"KLTestMainWidget", u"Tips:", u"提示："},
        {"KLTestMainWidget", u"Try to Change capture mode,when can`t see camera picture",
         u"如果看不到图像，可以尝试切换采集模式,优先模式一、二！"},
        {"KLTestMainWidget", u"YES", u"是"},
        {"KLToolTipView", u"Tips", u"提示"},
        {"KLVideoSetting", u"Camera", u"摄像头"},
        {"KLVideoSetting", u"Micro", u"麦克风"},
        {"KLVideoSetting", u"Player", u"扬声器"},
        {"KLVideoSetting", u"Setting", u"设备设置"},
        {"KLVideoViewDelegate", u"The class recording could not start.", u"课堂录制无法启动。"},
        {"QTestMainWidget", u"Device Check", u"设备检测"},
    };
    return table;
}

QString text(const char16_t* utf16)
{
    // Reads up to the terminating null of the u"" literal.
    return QString::fromUtf16(utf16);
}

} // namespace

// The two catalogues compiled into the program.
class tst_KLTranslations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void chineseCatalogue_data();
    void chineseCatalogue();
    void englishCatalogueShowsTheSource_data();
    void englishCatalogueShowsTheSource();
    void textsWithoutMessage_data();
    void textsWithoutMessage();

private:
    QTranslator m_chinese;
    QTranslator m_english;
};

void tst_KLTranslations::initTestCase()
{
    // The ":/" prefix means the catalogues are compiled into the program as resources; load fails
    // if one is absent.
    QVERIFY(m_chinese.load(QStringLiteral(":/language_CN.qm")));
    QVERIFY(m_english.load(QStringLiteral(":/language_EN.qm")));
    // Adding or removing a table row means changing this count as well.
    QCOMPARE(chineseMessages().size(), size_t(75));
}

void tst_KLTranslations::chineseCatalogue_data()
{
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("rendering");
    for (const Message& message : chineseMessages()) {
        // Row tags are cut to the first 40 characters of the source, so long messages still give
        // readable, distinct tags.
        const QString tag = QStringLiteral("%1: %2").arg(message.context, text(message.source).left(40));
        QTest::newRow(qPrintable(tag)) << QByteArray(message.context) << text(message.source)
                                       << text(message.rendering);
    }
}

void tst_KLTranslations::chineseCatalogue()
{
    QFETCH(QByteArray, context);
    QFETCH(QString, source);
    QFETCH(QString, rendering);
    // The source is passed as UTF-8, so a no-break space reaches the lookup as the bytes C2 A0 and
    // differs from a plain space.
    QCOMPARE(m_chinese.translate(context.constData(), source.toUtf8().constData()), rendering);
}

void tst_KLTranslations::englishCatalogueShowsTheSource_data()
{
    // The same rows as the Chinese check, so every message gets tested against both catalogues.
    chineseCatalogue_data();
}

void tst_KLTranslations::englishCatalogueShowsTheSource()
{
    QFETCH(QByteArray, context);
    QFETCH(QString, source);
    // No message: the caller shows the source text as written.
    QVERIFY(m_english.translate(context.constData(), source.toUtf8().constData()).isNull());
}

void tst_KLTranslations::textsWithoutMessage_data()
{
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QString>("source");
    QTest::newRow("login failure") << QByteArray("KLLoginWidget") << "Login failed";
    // "Tips" exists only under other contexts, and lookups are per context.
    QTest::newRow("right text, other context") << QByteArray("KLLoginWidget") << "Tips";
    // The table holds "Normal" with two trailing spaces in this context, so this lookup without
    // them misses.
    QTest::newRow("without its trailing spaces") << QByteArray("QObject") << "Normal";
    // The table's "Forget" uses a full-width question mark, so a plain one does not match.
    QTest::newRow("with a plain question mark") << QByteArray("KLLoginWidget") << "Forget ?";
    QTest::newRow("network hint with plain spaces")
        << QByteArray("KLTestMainWidget")
        << "Please make sure your computer is connected to the cable or WiFi network ";
    QTest::newRow("classroom clock") << QByteArray("KLClassRoomView") << "00:00:00";
    QTest::newRow("classroom cpu load") << QByteArray("KLClassRoomView") << "40%";
    QTest::newRow("device dialog volume") << QByteArray("KLVideoSetting") << "x4.0";
    QTest::newRow("device dialog step down") << QByteArray("KLVideoSetting") << "-";
    QTest::newRow("device dialog step up") << QByteArray("KLVideoSetting") << "+";
    QTest::newRow("recording notice, window context")
        << QByteArray("QClassRoomWidget") << "The class recording could not start.";
}

void tst_KLTranslations::textsWithoutMessage()
{
    QFETCH(QByteArray, context);
    QFETCH(QString, source);
    QVERIFY(m_chinese.translate(context.constData(), source.toUtf8().constData()).isNull());
}

// Only QTranslator lookups are made, so a core application is enough.
QTEST_GUILESS_MAIN(tst_KLTranslations)
#include "tst_kltranslations.moc"
