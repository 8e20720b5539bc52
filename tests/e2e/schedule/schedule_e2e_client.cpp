// The program as the schedule's end-to-end test runs it: tolvane's start-up plus a driver acting as the
// user. It logs in with the account given through the login window and waits for the main window and
// the role's list, then follows the test's commands on standard input, one a line:
//   "fetch"    (teacher) fetch the courseware of the first lesson that offers "Enter", then report
//   "enter"    press "Enter" on the first lesson that offers it and wait for the classroom window
//   "open" | "next"   the courseware pane's open and next-page actions (the teacher's)
//   "leave"    the classroom's Close, its question answered yes, and wait for the main window
//   "evaluate" (teacher) once the entered lesson is over, click its student's avatar, fill the form of
//              the lesson's type and save it
//   "pictures" once the pictures of the first lesson offering "Enter" have been fetched (or have failed),
//              tell what its poster and its three member pictures show on screen
//   "shot NAME"  a screenshot of the window on display, SCREENSHOT_PREFIX + NAME + ".png"
//   "quit"     end the program with "CLOSE_APP"
// Reports, one line each, prefixed "walk: ": main <role> | lesson <tchLessonId> <name> | fetched <materialId>
// | class | page <page> <step> | question <text> | main-again | evaluated <form class> <tchLessonId> <student id>
// | shot <name> <ok|failed> | pictures <poster> <member 1> <member 2> <member 3>, each "picture" (the
// downloaded file), "default" (the default picture), "blank" (neither) or "none" (no picture there) | failed
// <what>. A question asked outside a step that asks one, or a message
// box on screen, fails the run. Exit status 0 when nothing failed, 3 otherwise.
//
//   schedule_e2e_client ACCOUNT PASSWORD SCREENSHOT_PREFIX
#include "EngineProcess.h"
#include "KLApp.h"
#include "KLLessonEnvalueDemo.h"
#include "KLLessonEnvalueNormal.h"
#include "KLLessonListItem.h"
#include "KLLoginWidget.h"
#include "KLMainWidget.h"
#include "KLMessageBox.h"
#include "KLPageCompositing.h"
#include "KLNetworkImagerViewer.h"
#include "KLScheduleMaterials.h"
#include "KLScheduleProgram.h"
#include "ui_KLLessonEnvalueDemo.h"
#include "ui_KLLessonEnvalueNormal.h"
#include "ui_KLLessonListItem.h"
#include "ui_KLMainWidget.h"

#include "KLAppConfig.h"
#include "KLCoursewareView.h"
#include "KLWebViewBase.h"
#include "MBEventDispatcher.h"
#include "QClassRoomWidget.h"

#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWindow>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <limits>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

void say(const QString& text)
{
    std::printf("walk: %s\n", qPrintable(text));
    std::fflush(stdout);
}

bool exposed(QWidget* widget)
{
    return widget != nullptr && widget->isVisible() && widget->windowHandle() != nullptr &&
           widget->windowHandle()->isExposed();
}

// Mean difference per colour channel between what view shows and the picture file at path, stretched to
// the view as its style sheet draws it, over the middle of the view and the picture's opaque pixels; the
// largest double when the file is no picture.
double differenceFrom(const QImage& shown, const QString& path)
{
    QImage expected(path);
    if (expected.isNull())
        return std::numeric_limits<double>::max();
    expected = expected.scaled(shown.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                   .convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    int count = 0;
    for (int y = shown.height() / 5; y < shown.height() * 4 / 5; y += 2) {
        for (int x = shown.width() / 5; x < shown.width() * 4 / 5; x += 2) {
            const QColor want = expected.pixelColor(x, y);
            if (want.alpha() < 250)
                continue;
            const QColor got = shown.pixelColor(x, y);
            sum += std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                   std::abs(got.blue() - want.blue());
            count += 3;
        }
    }
    return count == 0 ? std::numeric_limits<double>::max() : sum / count;
}

// What a picture view shows: its downloaded picture, its default picture, or neither.
QString judge(KLNetworkImagerViewer* view, const QString& url, const QString& defaultPicture)
{
    if (view == nullptr)
        return QStringLiteral("none");
    const QImage shown = view->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const double picture = url.isEmpty() ? std::numeric_limits<double>::max()
                                         : differenceFrom(shown, KLNetworkImagerViewer::cachePathFor(url));
    const double fallback = differenceFrom(shown, defaultPicture);
    constexpr double kSame = 16; // resampling differs at the pictures' stripes
    if (picture < kSame && picture < fallback)
        return QStringLiteral("picture");
    if (fallback < kSame)
        return QStringLiteral("default");
    return QStringLiteral("blank");
}

class Driver : public QObject
{
public:
    enum class Step
    {
        Login,
        Main,
        Idle,
        Fetch,
        Enter,
        Class,
        Leave,
        Evaluate,
        Pictures
    };

    Driver(KLApp* app, QString account, QString password, QString prefix)
        : m_app(app), m_account(std::move(account)), m_password(std::move(password)), m_prefix(std::move(prefix)),
          m_input(STDIN_FILENO, QSocketNotifier::Read)
    {
        KLMessageBox::setAnswerHook([this](const QString& text) {
            say(QStringLiteral("question ") + text);
            if (m_step != Step::Leave && m_step != Step::Evaluate)
                fail(QStringLiteral("a question outside leave and evaluate"));
            return true;
        });
        connect(&m_input, &QSocketNotifier::activated, this, &Driver::readInput);
        connect(&m_poll, &QTimer::timeout, this, &Driver::step);
        m_poll.start(200);
    }
    ~Driver() override { KLMessageBox::setAnswerHook(nullptr); }
    bool failed() const { return m_failed; }

private:
    void fail(const QString& what)
    {
        say(QStringLiteral("failed ") + what);
        m_failed = true;
    }
    KLMainWidget* mainWindow() const { return qobject_cast<KLMainWidget*>(m_app->mainWindow()); }
    QClassRoomWidget* classroom() const
    {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* room = qobject_cast<QClassRoomWidget*>(top); room != nullptr && room->isVisible())
                return room;
        }
        return nullptr;
    }
    // The first lesson of the day's list that offers "Enter".
    KLLessonListItem* enterableRow() const
    {
        KLMainWidget* window = mainWindow();
        if (window == nullptr)
            return nullptr;
        QListWidget* list = window->form()->listCourse;
        for (int i = 0; i < list->count(); ++i) {
            auto* row = qobject_cast<KLLessonListItem*>(list->itemWidget(list->item(i)));
            if (row != nullptr && row->form()->btnEnter->isEnabled())
                return row;
        }
        return nullptr;
    }
    KLLessonListItem* rowOf(int tchLessonId) const
    {
        KLMainWidget* window = mainWindow();
        if (window == nullptr)
            return nullptr;
        QListWidget* list = window->form()->listCourse;
        for (int i = 0; i < list->count(); ++i) {
            auto* row = qobject_cast<KLLessonListItem*>(list->itemWidget(list->item(i)));
            if (row != nullptr && row->getInfo().tchLessonId == tchLessonId)
                return row;
        }
        return nullptr;
    }

    void readInput()
    {
        char buffer[512];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            m_input.setEnabled(false);
            return;
        }
        m_pending += QString::fromUtf8(buffer, int(got));
        int end = 0;
        while ((end = m_pending.indexOf(QLatin1Char('\n'))) >= 0) {
            m_commands.append(m_pending.left(end).trimmed());
            m_pending.remove(0, end + 1);
        }
    }

    void step()
    {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<KLMessageBox*>(top); box != nullptr && box->isVisible()) {
                fail(QStringLiteral("a message box appeared"));
                box->close();
            }
        }
        switch (m_step) {
        case Step::Login: login(); break;
        case Step::Main: mainShown(); break;
        case Step::Idle: command(); break;
        case Step::Fetch: fetched(); break;
        case Step::Enter: entered(); break;
        case Step::Class: command(); break;
        case Step::Leave: left(); break;
        case Step::Evaluate: evaluate(); break;
        case Step::Pictures: pictures(); break;
        }
    }

    void login()
    {
        KLLoginWidget* window = m_app->loginWindow();
        if (!exposed(window))
            return;
        QTest::keyClicks(window->findChild<QLineEdit*>(QStringLiteral("loginAccountText")), m_account);
        QTest::keyClicks(window->findChild<QLineEdit*>(QStringLiteral("loginPasswordText")), m_password);
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btnLogin")), Qt::LeftButton);
        m_step = Step::Main;
    }

    void mainShown()
    {
        KLMainWidget* window = mainWindow();
        if (!exposed(window))
            return;
        const int role = KLAppConfig::instance()->getSelfInfo().role;
        if (role == 3) {
            if (window->form()->superListView->model() == nullptr ||
                window->form()->superListView->model()->rowCount() == 0)
                return;
        } else if (enterableRow() == nullptr) {
            return;
        }
        say(QStringLiteral("main %1").arg(role));
        m_step = Step::Idle;
    }

    void command()
    {
        if (m_commands.isEmpty())
            return;
        const QString line = m_commands.takeFirst();
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString verb = words.value(0);
        if (verb == QLatin1String("shot") && words.size() == 2) {
            QWidget* shown = m_step == Step::Class ? static_cast<QWidget*>(classroom()) : mainWindow();
            const bool saved = shown != nullptr && shown->grab().save(m_prefix + words.at(1) + QStringLiteral(".png"));
            say(QStringLiteral("shot %1 %2").arg(words.at(1), saved ? "ok" : "failed"));
        } else if (verb == QLatin1String("quit")) {
            m_poll.stop();
            MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("CLOSE_APP"), MBAny(nullptr));
        } else if (m_step == Step::Idle && (verb == QLatin1String("fetch") || verb == QLatin1String("enter"))) {
            KLLessonListItem* row = enterableRow();
            if (row == nullptr) {
                fail(QStringLiteral("no lesson offers Enter"));
                return;
            }
            m_lesson = row->getInfo();
            say(QStringLiteral("lesson %1 %2").arg(m_lesson.tchLessonId).arg(m_lesson.name));
            if (verb == QLatin1String("enter")) {
                row->form()->btnEnter->click();
                m_step = Step::Enter;
            } else {
                if (row->form()->btnDownload->isVisible() && row->form()->btnDownload->isEnabled())
                    row->form()->btnDownload->click();
                m_step = Step::Fetch;
            }
        } else if (m_step == Step::Idle && verb == QLatin1String("evaluate") && m_lesson.tchLessonId != 0) {
            // The lesson is over for this program from here on: its clock runs a minute past the end.
            const qint64 shiftMs = m_lesson.endTime + 60000 - KLAppConfig::instance()->getNowTime();
            if (shiftMs > 0)
                KLAppConfig::instance()->setClock([shiftMs] { return QDateTime::currentMSecsSinceEpoch() + shiftMs; });
            m_step = Step::Evaluate;
        } else if (m_step == Step::Idle && verb == QLatin1String("pictures")) {
            m_step = Step::Pictures;
        } else if (m_step == Step::Class && verb == QLatin1String("open")) {
            classroom()->coursewarePane()->onOpenPPT(true);
        } else if (m_step == Step::Class && verb == QLatin1String("next")) {
            classroom()->coursewarePane()->onNextPage();
        } else if (m_step == Step::Class && verb == QLatin1String("leave")) {
            m_step = Step::Leave;
            auto* button = classroom()->findChild<QAbstractButton*>(QStringLiteral("btnOver"));
            if (button == nullptr)
                fail(QStringLiteral("no Close in the classroom"));
            else
                button->click();
        } else {
            fail(QStringLiteral("command ") + line);
        }
    }

    void fetched()
    {
        const KLScheduleMaterials::Info info = KLScheduleMaterials::instance()->getMaterialInfo(m_lesson.materialId);
        if (KLScheduleMaterials::isFailed(info.state)) {
            fail(QStringLiteral("fetch"));
            m_step = Step::Idle;
        } else if (info.state == KLScheduleMaterials::Complete) {
            say(QStringLiteral("fetched %1").arg(m_lesson.materialId));
            m_step = Step::Idle;
        }
    }

    void entered()
    {
        QClassRoomWidget* room = classroom();
        if (!exposed(room))
            return;
        m_room = room;
        connect(room->coursewarePane()->pageView(), &KLWebViewBase::onPageInfo, this,
                [](int, int page, int step) { say(QStringLiteral("page %1 %2").arg(page).arg(step)); });
        say(QStringLiteral("class"));
        m_step = Step::Class;
    }

    void left()
    {
        if (m_room != nullptr || classroom() != nullptr || !exposed(mainWindow()))
            return;
        say(QStringLiteral("main-again"));
        m_step = Step::Idle;
    }

    void pictures()
    {
        KLLessonListItem* row = enterableRow();
        if (row == nullptr) {
            fail(QStringLiteral("no lesson offers Enter"));
            m_step = Step::Idle;
            return;
        }
        const KLAppLessonInfo info = row->getInfo();
        // Judged once every picture of the row has been fetched or has failed.
        QStringList urls{info.posterUrl};
        for (const KLAppUserInfo& user : info.users)
            urls << user.avatarUrl;
        for (const QString& url : qAsConst(urls)) {
            if (!url.isEmpty() && KLNetworkImagerViewer::isDownloading(url))
                return;
        }
        QStringList seen{judge(row->poster(), row->poster()->getUrl(), QStringLiteral(":/image/main/home_Image_blank.png"))};
        for (int column = 0; column < 3; ++column) {
            KLNetworkImagerViewer* view = row->avatarView(column);
            seen << judge(view, view != nullptr ? view->getUrl() : QString(), QStringLiteral(":image/main/img_head.png"));
        }
        say(QStringLiteral("pictures ") + seen.join(QLatin1Char(' ')));
        m_step = Step::Idle;
    }

    void evaluate()
    {
        if (auto* form = qobject_cast<KLLessonEnvalueNormal*>(QApplication::activeModalWidget())) {
            if (form->form()->btnSubmit->isEnabled() && !m_submitted) {
                form->form()->learnComment->setPlainText(QStringLiteral("Greetings and farewells"));
                form->form()->goodComment->setPlainText(QStringLiteral("Clear pronunciation"));
                form->form()->betterComment->setPlainText(QStringLiteral("Longer answers"));
                m_submitted = true;
                form->form()->btnSubmit->click();
            }
            return;
        }
        if (auto* form = qobject_cast<KLLessonEnvalueDemo*>(QApplication::activeModalWidget())) {
            if (form->form()->btnSubmit->isEnabled() && !m_submitted) {
                for (QComboBox* box : form->findChildren<QComboBox*>())
                    box->setCurrentIndex(box->count() - 1);
                for (QLineEdit* edit : form->findChildren<QLineEdit*>())
                    edit->setText(QStringLiteral("well done"));
                m_submitted = true;
                form->form()->btnSubmit->click();
            }
            return;
        }
        if (m_submitted) {
            // The form has closed after its save was confirmed.
            say(QStringLiteral("evaluated %1 %2 %3")
                    .arg(m_lesson.tchLessonId)
                    .arg(m_student.id)
                    .arg(m_lesson.isRegular ? "regular" : "trial"));
            m_step = Step::Idle;
            return;
        }
        KLLessonListItem* row = rowOf(m_lesson.tchLessonId);
        if (row == nullptr || !row->form()->avatar_2->isEnabled() || m_lesson.users.size() < 2)
            return;
        m_student = m_lesson.users.at(1);
        if (m_clicked)
            return;
        m_clicked = true;
        // The form runs modally inside the click. The click is made outside this poll, which Qt does not
        // fire again while it runs: the poll goes on in the form's loop and fills the form in.
        QTimer::singleShot(0, row, [row] { QTest::mouseClick(row->form()->avatar_2, Qt::LeftButton); });
    }

    KLApp* m_app;
    QString m_account;
    QString m_password;
    QString m_prefix;
    QSocketNotifier m_input;
    QString m_pending;
    QStringList m_commands;
    QTimer m_poll;
    Step m_step = Step::Login;
    KLAppLessonInfo m_lesson;
    KLAppUserInfo m_student;
    QPointer<QClassRoomWidget> m_room;
    bool m_submitted = false;
    bool m_clicked = false;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ACCOUNT PASSWORD SCREENSHOT_PREFIX\n", argv[0]);
        return 2;
    }
    int result = 3;
    EngineProcess::prepare();
    {
        KLApp app(argc, argv);
        KLPageCompositing::choose();
        QWebEngineProfile::defaultProfile();
        KLApp::setMainWindowFactory([] {
            KLScheduleProgram::install();
            return new KLMainWidget(nullptr);
        });
        Driver driver(&app, QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                      QString::fromLocal8Bit(argv[3]));
        const int code = app.appExec();
        result = code == 0 && !driver.failed() ? 0 : 3;
    }
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    ::_exit(result);
}
