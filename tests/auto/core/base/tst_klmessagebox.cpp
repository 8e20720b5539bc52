/*
 * Tests KLMessageBox: its static info call, which is expected to open a modal box and let an
 * answer hook reply from inside the modal loop, and also the box's fixed form and its plain-text
 * content. cleanup removes the hook after every test so that no answer carries over into the next
 * one.
 */
#include "KLMessageBox.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

// The modal box, answered through its test hook.
class tst_KLMessageBox : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void answeredByHook_data();
    void answeredByHook();
    void form();
    void otherEventsRunWhileOpen();
    void textIsShownAsWritten();
};

void tst_KLMessageBox::cleanup()
{
    KLMessageBox::setAnswerHook(nullptr);
}

// Runs answeredByHook once with a Yes answer and once with No.
void tst_KLMessageBox::answeredByHook_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
}

void tst_KLMessageBox::answeredByHook()
{
    QFETCH(bool, yes);
    QStringList asked;
    QList<bool> modal;
    // The hook records the text it was asked and whether a modal widget was active at that moment,
    // then gives the row's answer.
    KLMessageBox::setAnswerHook([&](const QString& text) {
        asked << text;
        modal << (QApplication::activeModalWidget() != nullptr);
        return yes;
    });
    // info returns whatever the hook answered, and the hook is asked exactly once.
    QCOMPARE(KLMessageBox::info(QStringLiteral("Leave the class?")), yes);
    QCOMPARE(asked, QStringList{QStringLiteral("Leave the class?")});
    QCOMPARE(modal, QList<bool>{true}); // answered from inside the running modal loop
}

void tst_KLMessageBox::form()
{
    KLMessageBox box(nullptr);
    // A 2000-character word checks that long text does not grow the box past its fixed size.
    box.setText(QString(2000, QLatin1Char('w')) + QStringLiteral(" long message"));
    box.show();
    QCOMPARE(box.size(), QSize(388, 170));
    QCOMPARE(box.findChild<QLabel*>(QStringLiteral("labelTitle"))->text(), QStringLiteral("Tips"));
    QCOMPARE(box.findChild<QPushButton*>(QStringLiteral("btnCancel"))->text(), QStringLiteral("No"));
    QCOMPARE(box.findChild<QPushButton*>(QStringLiteral("btnYes"))->text(), QStringLiteral("Yes"));
    QVERIFY(box.findChild<QLabel*>(QStringLiteral("labelContent"))->wordWrap());
    QVERIFY(box.windowFlags() & Qt::FramelessWindowHint);
    // Before any button is pressed, the answer reads as No.
    QVERIFY(!box.getIsYes());
    // Escape must leave the box open.
    QTest::keyClick(&box, Qt::Key_Escape);
    QVERIFY(box.isVisible());
}

void tst_KLMessageBox::otherEventsRunWhileOpen()
{
    bool timerRan = false;
    QTimer::singleShot(0, this, [&timerRan] { timerRan = true; });
    // The timer was queued first, so the modal loop runs it before the hook answers.
    KLMessageBox::setAnswerHook([&timerRan](const QString&) { return timerRan; });
    // No event loop has turned between singleShot and here, so the timer has not run yet; info
    // returning true proves the modal loop ran it.
    QVERIFY(!timerRan);
    QVERIFY(KLMessageBox::info(QStringLiteral("Quit?")));
}

// A name or server text that looks like markup shows its characters, not a link or an image.
void tst_KLMessageBox::textIsShownAsWritten()
{
    KLMessageBox box(nullptr);
    const QString text = QStringLiteral("Remove \"<a href='x'>Ann</a><img src='/etc/passwd'>\" ?");
    box.setText(text);
    auto* label = box.findChild<QLabel*>(QStringLiteral("labelContent"));
    // Plain-text format keeps the label from interpreting tags, and the text is kept character for
    // character.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), text);
}

QTEST_MAIN(tst_KLMessageBox)
#include "tst_klmessagebox.moc"
