#include "MBEventDispatcher.h"

#include <QtTest>

#include <dlfcn.h>

// The bus suites run on libFacadeKit as the program links it. A program that also linked another build of
// the same sources (the facade suite's release build) would run that build's functions in its place.
class tst_FacadeKitLibrary : public QObject
{
    Q_OBJECT
private slots:
    void callsReachLibFacadeKit()
    {
        QVERIFY(MBEventDispatcher::instance());
        // The constructor of MBEventDispatcher, as the program's calls find it: the first definition in
        // the order the program's libraries were loaded.
        void* constructor = dlsym(RTLD_DEFAULT, "_ZN17MBEventDispatcherC1Ev");
        QVERIFY(constructor);
        Dl_info info{};
        QVERIFY(dladdr(constructor, &info) != 0);
        QVERIFY(info.dli_fname);
        QCOMPARE(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName(), QStringLiteral("libFacadeKit.so"));
    }
};

QTEST_GUILESS_MAIN(tst_FacadeKitLibrary)
#include "tst_facadekitlibrary.moc"
