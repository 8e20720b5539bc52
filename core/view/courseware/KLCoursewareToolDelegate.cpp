/*
 * Drives the courseware tool bar. The constructor builds the colour palette and the chat dialog,
 * then wires the form's buttons and the live notifier either to signals for the pane or to
 * handlers that change the form. setupToolView recomputes which controls show from four things:
 * the own role, whether a teacher is present, whether the page label is shown, and which tool
 * buttons are checked. The clock, random source, screen grabber and previewer runner are
 * function-local statics shared by every instance, and an empty function selects the default. The
 * recording state lasts from one press of the record button to the next, or until the destructor.
 */
#include "KLCoursewareToolDelegate.h"

#include "KLRecordPreviewer.h"
#include "ui_KLCoursewareView.h"

#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLChatView.h"
#include "KLConfig.h"
#include "NamedFileWriter.h"

#include <libmedia.h>

#include <QButtonGroup>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>

#include <memory>
#include <random>

namespace {

constexpr int kTeacherRole = 0;
constexpr int kStudentRole = 1;
constexpr int kStaffRole = 3;
// Must equal the number of entries in paletteColors: initView reads colorList.at(i) for every i
// below it.
constexpr int kPaletteSize = 15;
// A page press within this many milliseconds of the last accepted one is ignored.
constexpr qint64 kPageDebounceMs = 999;
// Gap in pixels between the chat dialog and the content area's bottom-right corner.
constexpr int kChatMargin = 10;

// One static per seam, created on first use; the setters overwrite it for every delegate at once.
KLCoursewareToolDelegate::Clock& clockSeam()
{
    static KLCoursewareToolDelegate::Clock clock;
    return clock;
}

KLCoursewareToolDelegate::RandomSource& randomSeam()
{
    static KLCoursewareToolDelegate::RandomSource source;
    return source;
}

KLCoursewareToolDelegate::ScreenGrabber& grabberSeam()
{
    static KLCoursewareToolDelegate::ScreenGrabber grabber;
    return grabber;
}

KLCoursewareToolDelegate::PreviewRunner& runnerSeam()
{
    static KLCoursewareToolDelegate::PreviewRunner runner;
    return runner;
}

qint64 nowMs()
{
    const auto& clock = clockSeam();
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

// Local time to the second; two captures in the same second get the same stamp, and freeFileName
// tells them apart.
QString nowStamp()
{
    return QDateTime::fromMSecsSinceEpoch(nowMs()).toString(QStringLiteral("yyyyMMdd_hhmmss"));
}

// The first number drawn after seeding with the seconds since local midnight, as qsrand()/qrand()
// give it on Qt 5.15 (a minimal standard generator: seed * 48271 mod (2^31 - 1), a seed of 0 taken
// as 1), without their deprecated calls.
int drawSeededBySecondsOfDay()
{
    const QTime now = QDateTime::fromMSecsSinceEpoch(nowMs()).time();
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(now.msecsSinceStartOfDay() / 1000));
    return static_cast<int>(generator());
}

QPixmap grabPrimaryScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // Window 0 with width and height of -1 grabs the whole primary screen; with no screen the
    // result is a null pixmap.
    return screen ? screen->grabWindow(0, 0, 0, -1, -1) : QPixmap();
}

} // namespace

// The badge stays hidden until the chat dialog reports a received message.
KLCoursewareToolDelegate::KLCoursewareToolDelegate(Ui_KLCoursewareView* form) : QObject(nullptr), ui(form)
{
    ui->labelMessage->hide();
    chatDlg = new KLChatView(nullptr);
    initView();
    // setChecked does not emit clicked, so restoring the saved hand-up state sends nothing to the
    // class.
    if (KLAppConfig::instance()->getRoomInfo().handUp)
        ui->btnHandup->setChecked(true);

    connect(ui->btnPrevPage, &QPushButton::clicked, this, &KLCoursewareToolDelegate::onBtnPrevHandler);
    connect(ui->btnNextPage, &QPushButton::clicked, this, &KLCoursewareToolDelegate::onBtnNextHandler);
    connect(ui->btnClear, &QPushButton::clicked, this, [this] { emit onClearPaint(); });
    connect(ui->btnMessage, &QPushButton::clicked, this, &KLCoursewareToolDelegate::onOpenChat);
    connect(ui->btnHandup, &QPushButton::clicked, this, [this] { emit onHandup(ui->btnHandup->isChecked()); });
    connect(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraLiveUserJoin, this,
            &KLCoursewareToolDelegate::onAgoraLiveUserJoin);
    connect(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraLiveUserLeave, this,
            &KLCoursewareToolDelegate::onAgoraLiveUserLeave);
    // setupToolView runs before the pen is unchecked, so colour box visibility follows the new
    // checked states; unchecking the pen from code emits no clicked, so the pen's handler does not
    // run.
    connect(ui->btnText, &QPushButton::clicked, this, [this] {
        setupToolView();
        ui->btnPen->setChecked(false);
        emit onOpenPaint(ui->btnText->isChecked(), true);
    });
    connect(ui->lineEditPage, &QLineEdit::returnPressed, this,
            [this] { emit onGotoPage(ui->lineEditPage->text().toInt(), 0); });
    connect(ui->btnPPT, &QPushButton::clicked, this, [this] {
        setupToolView();
        emit onOpenPPT(ui->btnPPT->isChecked());
    });
    connect(ui->btnPen, &QPushButton::clicked, this, [this] {
        setupToolView();
        ui->btnText->setChecked(false);
        emit onOpenPaint(ui->btnPen->isChecked(), false);
    });
    // Keeps the chat button's checked state in step when the dialog hides itself.
    connect(chatDlg, &KLChatView::onHideChatView, this, [this] { ui->btnMessage->setChecked(false); });
    connect(chatDlg, &KLChatView::onRcvMessage, this, [this] { ui->labelMessage->show(); });
    connect(chatDlg, &KLChatView::onReadMessage, this, [this] { ui->labelMessage->hide(); });
    connect(ui->btnScreenShot, &QPushButton::clicked, this, &KLCoursewareToolDelegate::onScreenShot);
    connect(ui->btnScreenRecord, &QPushButton::clicked, this, &KLCoursewareToolDelegate::onScreenRecord);
}

KLCoursewareToolDelegate::~KLCoursewareToolDelegate()
{
    // Leaving the class must not leave the encoder running with nobody to stop it: the file would
    // never be finished and the next class could not record.
    if (recording)
        stopRecording();
    // The dialog has no parent, so nothing else deletes it.
    delete chatDlg;
}

void KLCoursewareToolDelegate::setClock(Clock clock)
{
    clockSeam() = std::move(clock);
}

void KLCoursewareToolDelegate::setRandomSource(RandomSource source)
{
    randomSeam() = std::move(source);
}

void KLCoursewareToolDelegate::setScreenGrabber(ScreenGrabber grabber)
{
    grabberSeam() = std::move(grabber);
}

void KLCoursewareToolDelegate::setPreviewRunner(PreviewRunner runner)
{
    runnerSeam() = std::move(runner);
}

QStringList KLCoursewareToolDelegate::paletteColors()
{
    return {QStringLiteral("#DA3636"), QStringLiteral("#FF63A1"), QStringLiteral("#FF86FC"), QStringLiteral("#C74DEF"),
            QStringLiteral("#7442EE"), QStringLiteral("#5261EF"), QStringLiteral("#6BD9F1"), QStringLiteral("#2FCB8D"),
            QStringLiteral("#50EA64"), QStringLiteral("#F8E835"), QStringLiteral("#F69548"), QStringLiteral("#FF5B2C"),
            QStringLiteral("#FFFFFF"), QStringLiteral("#959595"), QStringLiteral("#000000")};
}

void KLCoursewareToolDelegate::initView()
{
    colorList = paletteColors();
    colorGroup = new QButtonGroup(this);
    colorGroup->setExclusive(true);
    colorLayout = new QHBoxLayout();
    colorLayout->setContentsMargins(4, 0, 4, 0);
    colorLayout->setSpacing(0);

    const auto& source = randomSeam();
    const int draw = source ? source() : drawSeededBySecondsOfDay();
    // A source may answer a negative number; the start must still name one of the buttons.
    const int startIndex = ((draw % kPaletteSize) + kPaletteSize) % kPaletteSize;

    // Example: a draw of -17 gives -17 % 15 = -2 in C++, then (-2 + 15) % 15 = 13, so button 13
    // starts checked.
    for (int i = 0; i < kPaletteSize; ++i) {
        auto* button = new QRadioButton(ui->colorBox);
        button->setFixedSize(20, 18);
        QString style = QStringLiteral("background-color:%1;").arg(colorList.at(i));
        // Only the two end buttons get rounded outer corners, so the row reads as one bar.
        if (i == 0)
            style += QStringLiteral("border-top-left-radius: 9px; border-bottom-left-radius:9px;");
        else if (i == kPaletteSize - 1)
            style += QStringLiteral("border-top-right-radius: 9px; border-bottom-right-radius:9px;");
        button->setStyleSheet(style);
        // Each button's id is its index, so checkedId indexes colorList directly.
        colorGroup->addButton(button, i);
        colorLayout->addWidget(button);
        // Checked before any clicked connection exists, and setChecked emits no clicked anyway;
        // the pane reads the start colour through getColor.
        if (i == startIndex)
            button->setChecked(true);
        connect(button, &QRadioButton::clicked, this, [this] { emit onColorChanged(); });
    }
    ui->colorBox->setLayout(colorLayout);

    // The same CoreMode test as KLCoursewarePaintView::coreModeOn; it only picks the letter shown
    // in the label.
    const bool coreMode = KLConfig::getIniValue(QStringLiteral("CoreMode")).toString() == QLatin1String("TRUE");
    ui->labelVersion->setText(QStringLiteral("MacOS %1 %2")
                                  .arg(coreMode ? QStringLiteral("C") : QStringLiteral("V"), QStringLiteral("3.4.3")));

    ui->lineEditPage->setValidator(new QIntValidator(0, 999, this));
    setupToolView();
}

// Recomputed from scratch on every call, so its result depends only on the current role, flags and
// checked states.
void KLCoursewareToolDelegate::setupToolView()
{
    const int role = KLAppConfig::instance()->getSelfInfo().role;
    ui->btnRefresh->setVisible(false);
    ui->btnHandup->setVisible(role == kStudentRole);
    ui->btnScreenRecord->setVisible(role == kStaffRole);
    ui->btnScreenShot->setVisible(role == kStaffRole);
    ui->btnClear->setVisible(role == kTeacherRole);
    ui->btnText->setVisible(role == kTeacherRole);
    ui->btnPen->setEnabled(role == kTeacherRole);
    ui->btnPPT->setVisible(role == kTeacherRole);
    // A student sees page controls while no teacher is present; once a teacher joins they hide,
    // though the page label stays while pageShown is set.
    const bool pageControls = (role == kTeacherRole && ui->btnPPT->isChecked()) || !teacherPresent;
    ui->btnPrevPage->setVisible(pageControls);
    ui->btnNextPage->setVisible(pageControls);
    ui->lineEditPage->setVisible(pageControls);
    ui->labelPage->setVisible(pageControls || pageShown);
    ui->colorBox->setVisible(ui->btnPen->isChecked() || ui->btnText->isChecked());
}

// Example: page 3 of 12 shows "3/12" and puts 3 in the page box; the frame is not shown.
void KLCoursewareToolDelegate::onPageInfo(int totalPage, int page, int frame)
{
    Q_UNUSED(frame)
    ui->labelPage->setText(QStringLiteral("%1/%2").arg(page).arg(totalPage));
    ui->lineEditPage->setText(QString::number(page));
}

QColor KLCoursewareToolDelegate::getColor() const
{
    // checkedId is -1 when no button is checked, and that case falls back to the first colour.
    const int id = colorGroup->checkedId();
    return QColor(colorList.value(id < 0 ? 0 : id));
}

void KLCoursewareToolDelegate::showPageLabel(bool show)
{
    // Remembered so that a later setupToolView keeps the label as the pane left it.
    pageShown = show;
    ui->labelPage->setVisible(show);
}

void KLCoursewareToolDelegate::enablePaintTool(bool checked, bool isText)
{
    QPushButton* button = isText ? ui->btnText : ui->btnPen;
    {
        // Blocks the button's signals while the pane sets its state, so nothing goes back to the
        // pane.
        const QSignalBlocker blocker(button);
        button->setChecked(checked);
    }
    // The same colour box rule as setupToolView.
    ui->colorBox->setVisible(ui->btnPen->isChecked() || ui->btnText->isChecked());
}

void KLCoursewareToolDelegate::showHandup(bool handup)
{
    // Set from the event bus after onHandup, so blocking stops the change from being echoed as a
    // new press.
    const QSignalBlocker blocker(ui->btnHandup);
    ui->btnHandup->setChecked(handup);
}

void KLCoursewareToolDelegate::onBtnPrevHandler()
{
    const qint64 now = nowMs();
    // lastPageTimeMs is shared with onBtnNextHandler. Example: presses at 1000 and 1999 differ by
    // 999, not more, so the second is ignored; a press at 2000 is taken. Starting from 0, a first
    // press counts once the clock reads above 999.
    if (now - lastPageTimeMs > kPageDebounceMs) {
        lastPageTimeMs = now;
        emit onPrevPage();
    }
}

void KLCoursewareToolDelegate::onBtnNextHandler()
{
    const qint64 now = nowMs();
    if (now - lastPageTimeMs > kPageDebounceMs) {
        lastPageTimeMs = now;
        emit onNextPage();
    }
}

void KLCoursewareToolDelegate::onOpenChat()
{
    // The button toggles the dialog: a visible dialog is hidden.
    if (!chatDlg->isHidden()) {
        chatDlg->hide();
        return;
    }
    QWidget* content = ui->contentWidget;
    const QRect dialog = chatDlg->geometry();
    // Example: content 800x600 and a 300x400 dialog give (490, 190), mapped to screen coordinates
    // because the dialog is a top-level window.
    const QPoint corner(content->width() - dialog.width() - kChatMargin,
                        content->height() - dialog.height() - kChatMargin);
    chatDlg->move(content->mapToGlobal(corner));
    chatDlg->show();
}

void KLCoursewareToolDelegate::onAgoraLiveUserJoin(int uid)
{
    // Only teacher joins and leaves change the tool bar.
    if (KLAppConfig::instance()->getRoomUser(uid).role != kTeacherRole)
        return;
    teacherPresent = true;
    setupToolView();
}

void KLCoursewareToolDelegate::onAgoraLiveUserLeave(int uid)
{
    if (KLAppConfig::instance()->getRoomUser(uid).role != kTeacherRole)
        return;
    teacherPresent = false;
    setupToolView();
}

QString KLCoursewareToolDelegate::freeFileName(const QString& folder, const QString& stamp, const QString& suffix)
{
    // Two files of the same second would otherwise share a name and the second would replace the first.
    // Whatever stands at a name takes it, a dangling link too: writing there would make the file it names.
    const auto taken = [](const QString& name) {
        const QFileInfo info(name);
        return info.exists() || info.isSymLink();
    };
    QString path = folder + QLatin1Char('/') + stamp + suffix;
    // Example: if S.jpg exists, S_1.jpg is tried, then S_2.jpg, and so on until a name is free.
    for (int n = 1; taken(path); ++n)
        path = folder + QLatin1Char('/') + stamp + QLatin1Char('_') + QString::number(n) + suffix;
    return path;
}

void KLCoursewareToolDelegate::onScreenShot()
{
    const QString folder = KLConfig::tempPath();
    const QString file = freeFileName(folder, nowStamp(), QStringLiteral(".jpg"));
    // The folder is made before the grab, so the save has a place to write to.
    KLConfig::mkdir(QFileInfo(file).absolutePath());
    const auto& grabber = grabberSeam();
    const QPixmap picture = grabber ? grabber() : grabPrimaryScreen();
    picture.save(file, "jpg", -1);

    // Parentless; runPreviewer takes ownership and deletes it.
    auto* previewer = new KLRecordPreviewer(nullptr);
    previewer->setImageFile(file);
    runPreviewer(previewer);
}

void KLCoursewareToolDelegate::onScreenRecord()
{
    // A second press stops the encoder and shows the finished file in the previewer.
    if (recording) {
        stopRecording();
        const QString file = recordingFile;
        auto* previewer = new KLRecordPreviewer(nullptr);
        previewer->setVideoFile(file);
        runPreviewer(previewer);
        return;
    }

    libmedia_startup();
    // Recordings go in a folder named after the room's channel, under the temp path.
    const QString folder = KLConfig::tempPath() + QLatin1Char('/') + KLAppConfig::instance()->getRoomInfo().channel;
    KLConfig::mkdir(folder);
    recordingFile = freeFileName(folder, nowStamp(), QStringLiteral(".mp4"));
    // Made beside the name and renamed over it: never written through a link planted there meanwhile.
    NamedFileWriter::replace(recordingFile, QByteArray(), NamedFileWriter::Access::Readable);
    libmedia_set_audioin("");
    const QByteArray path = QFile::encodeName(recordingFile);
    libmedia_start_record(path.constData(), 15, 0);
    // Set only after the start call, so the destructor and the next press stop only a recording
    // that was started.
    recording = true;
}

void KLCoursewareToolDelegate::stopRecording()
{
    // Cleared before the encoder is told to stop, so the destructor does not stop it a second
    // time.
    recording = false;
    libmedia_stop_record(0);
}

void KLCoursewareToolDelegate::runPreviewer(KLRecordPreviewer* previewer)
{
    // The pane (and this object with it) may be destroyed while the dialog's loop runs: nothing of
    // this object is touched once the run has begun.
    std::unique_ptr<KLRecordPreviewer> owned(previewer);
    // Copied, so a runner that replaces the seam while it runs is not destroyed mid-call; the
    // unique_ptr deletes the previewer on return.
    const PreviewRunner runner = runnerSeam();
    if (runner)
        runner(previewer);
    else
        previewer->exec();
}
