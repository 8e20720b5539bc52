#include <QTest>
class tst_QtAVPlayer : public QObject
{
    Q_OBJECT
};
QTEST_MAIN(tst_QtAVPlayer)
#include "tst_qtavplayer.moc"
