#include "KLChatView.h"

#include "KLChatDelegate.h"
#include "KLChatInfo.h"
#include "KLChatModel.h"
#include "ui_KLChatView.h"

#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraLogText.h"
#include "KLAppConfig.h"
#include "KLDeployConfig.h"
#include "KLLogger.h"

#include <QAbstractItemView>
#include <QDebug>
#include <QHideEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>

namespace {

const QString kChatControl = QStringLiteral("chatcontrol");
const QString kCmdControl = QStringLiteral("cmdcontrol");
const QString kHttpsPrefix = QStringLiteral("https://");
constexpr int kStaffRole = 3;

// The value of one attribute as one line of text.
QString attributeText(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: return value.toVariant().toString();
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    default: return QString();
    }
}

bool isHttpsAddress(const QString& text)
{
    if (!text.startsWith(kHttpsPrefix))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

} // namespace

KLChatView::KLChatView(QWidget* parent) : KLCommonDialog(parent), ui(new Ui::KLChatView)
{
    ui->setupUi(this);
    m_delegate = new KLChatDelegate(this);
    m_model = new KLChatModel(this);
    ui->listView->setModel(m_model);
    ui->listView->setItemDelegate(m_delegate);

    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);

    const KLAppUserInfo& self = KLAppConfig::instance()->getSelfInfo();
    m_ownUid = self.uid;
    m_ownRole = self.role;
    if (m_ownRole == kStaffRole) {
        ui->widgetSupervision->setVisible(true);
        for (QComboBox* picker : {ui->cmbInfo, ui->cmbLog}) {
            // Row heights from the style sheet need a styled delegate in the pop-up list.
            picker->setItemDelegate(new QStyledItemDelegate(picker));
            picker->view()->window()->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
        }
    } else {
        ui->widgetSupervision->setVisible(false);
    }

    connect(ui->btnSend, &QPushButton::clicked, this, &KLChatView::onSendMessage);
    connect(ui->btnInfo, &QPushButton::clicked, this, &KLChatView::onGetInfo);
    connect(ui->btnLog, &QPushButton::clicked, this, &KLChatView::onGetLog);
    connect(ui->textEdit, &QTextEdit::textChanged, this, &KLChatView::onTextChanged);
    connect(ui->btnClose, &QPushButton::clicked, this, &KLChatView::closeView);

    initRoomUserList();
    ui->textEdit->installEventFilter(this);

    connect(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImUserAttr, this, &KLChatView::onUserAtrr);
    connect(KLLogger::instance(), &KLLogger::onCurLogUploaded, this, &KLChatView::onCurLogUploaded);

    KLAgoraLiveNotify::instance().addHandler(this);
}

KLChatView::~KLChatView()
{
    KLAgoraLiveNotify::instance().removeHandler(this);
    delete ui;
}

void KLChatView::closeView()
{
    hide();
}

void KLChatView::hideEvent(QHideEvent* event)
{
    // Every way the window goes (its own button, the desktop's close, the tool bar's button, the
    // program) ends here, so the tool bar's button never stays lit over a closed chat. A hide the window
    // system makes on its own (the desktop minimised) closes nothing.
    KLCommonDialog::hideEvent(event);
    if (!event->spontaneous())
        emit onHideChatView();
}

void KLChatView::addMessage(const QString& text, bool mine)
{
    KLChatInfo info;
    info.text = text;
    info.mine = mine;
    m_model->push(info);
    // Scrolling at once would make the list lay every row out again for each line; once the lines
    // that arrived together are in, one layout and one scroll serve them all.
    if (!m_scrollPending) {
        m_scrollPending = true;
        QTimer::singleShot(0, this, [this] {
            m_scrollPending = false;
            ui->listView->scrollToBottom();
        });
    }
}

QString KLChatView::cutToInputLimit(const QString& text)
{
    if (text.size() <= kMaxInputChars)
        return text;
    int keep = kMaxInputChars;
    // A character outside the BMP stays whole or goes whole.
    if (text.at(keep - 1).isHighSurrogate() && text.at(keep).isLowSurrogate())
        --keep;
    return text.left(keep);
}

void KLChatView::initRoomUserList()
{
    // Names are item texts of a combo box: shown as given, never as markup.
    for (const KLAppUserInfo& user : KLAppConfig::instance()->getRoomUsers()) {
        ui->cmbInfo->addItem(user.name, user.uid);
        ui->cmbLog->addItem(user.name, user.uid);
    }
}

bool KLChatView::supportType(const QString& type)
{
    return type == kChatControl || type == kCmdControl;
}

int KLChatView::currentLessonId()
{
    return KLAppConfig::instance()->getRoomInfo().channel.toInt();
}

void KLChatView::onRcv(const QString& type, const QVariantMap& content, int sender, int target)
{
    if (type == kChatControl) {
        // Nobody can type more than the input limit; a longer line is cut to it rather than shown whole.
        addMessage(cutToInputLimit(content.value(QStringLiteral("content")).toString()), sender == m_ownUid);
        if (!isVisible())
            emit onRcvMessage();
        return;
    }
    if (type != kCmdControl)
        return;
    const QString kind = content.value(QStringLiteral("type")).toString();
    if (kind == QLatin1String("getlog")) {
        // Only staff may ask (the dispatch refuses the kind from anybody else); the answer goes back to
        // the uid the transport vouched for.
        if (target != m_ownUid)
            return;
        const int lesson = currentLessonId();
        QVector<int>& askers = m_logAskers[lesson];
        if (!askers.contains(sender))
            askers.append(sender);
        KLLogger::instance()->uploadCurlog(lesson);
    } else if (kind == QLatin1String("returnLogUrl")) {
        // An address is shown only as the answer to this staff member's own "getlog" to its sender in
        // this lesson, once: nobody else can put a link on the staff's screen.
        if (m_ownRole != kStaffRole || target != m_ownUid || !m_logRequests[currentLessonId()].remove(sender)) {
            if (!m_unaskedLogUrlLogged) {
                m_unaskedLogUrlLogged = true;
                qWarning().noquote() << QStringLiteral("log address from %1 not shown: not asked for").arg(sender);
            }
            return;
        }
        showLogUrl(content.value(QStringLiteral("logurl")).toString());
    }
}

void KLChatView::onCmdControl(QString text)
{
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    if (object.value(QStringLiteral("type")).toString() == QLatin1String("returnLogUrl"))
        showLogUrl(object.value(QStringLiteral("logurl")).toString());
}

QString KLChatView::shownLogUrl(const QString& url)
{
    QString base = KLDeployConfig::current().logBucketUrl();
    if (!isHttpsAddress(base))
        return QString();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString address = url;
    if (!url.startsWith(kHttpsPrefix)) {
        // A relative path has no scheme: nothing before its first "/" ends in ":".
        static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
        if (url.isEmpty() || scheme.match(url).hasMatch())
            return QString();
        QString path = url;
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        address = base + QLatin1Char('/') + path;
    }
    return isUnderLogBucket(address, base) ? address : QString();
}

bool KLChatView::isUnderLogBucket(const QString& address, const QString& bucket)
{
    // What the staff see and copy is exactly this text: no character in it may hide or reorder what
    // it shows (controls, bidirectional marks, separators, spaces), and no backslash that a browser
    // would read as "/".
    for (const QChar c : address) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph: return false;
        default: break;
        }
        if (c == QLatin1Char('\\'))
            return false;
    }
    const QUrl url(address, QUrl::StrictMode);
    const QUrl base(bucket, QUrl::StrictMode);
    if (!url.isValid() || !base.isValid() || url.scheme() != QLatin1String("https") ||
        base.scheme() != QLatin1String("https"))
        return false;
    // "https://bucket@elsewhere/..." names the host elsewhere; any user part is refused outright.
    if (!url.userInfo().isEmpty() || address.section(QLatin1Char('/'), 2, 2).contains(QLatin1Char('@')))
        return false;
    if (url.host().isEmpty() || url.host().compare(base.host(), Qt::CaseInsensitive) != 0 ||
        url.port(443) != base.port(443) || url.hasQuery() || url.hasFragment())
        return false;
    QString prefix = base.path(QUrl::FullyEncoded);
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.startsWith(prefix + QLatin1Char('/')) || path.size() == prefix.size() + 1)
        return false;
    // Each segment below the bucket, decoded as a server would decode it: no "." or "..", no slash or
    // backslash hidden in an escape, nothing a person cannot see.
    const QStringList segments = path.mid(prefix.size() + 1).split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
        if (decoded.isEmpty() || decoded == QLatin1String(".") || decoded == QLatin1String("..") ||
            decoded.contains(QLatin1Char('/')) || decoded.contains(QLatin1Char('\\')))
            return false;
        for (const QChar c : decoded) {
            const QChar::Category category = c.category();
            if (category == QChar::Other_Control || category == QChar::Other_Format ||
                category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
                return false;
        }
    }
    return true;
}

void KLChatView::showLogUrl(const QString& url)
{
    const QString shown = shownLogUrl(url);
    if (shown.isEmpty()) {
        qWarning().noquote() << QStringLiteral("log address not shown: %1")
                                    .arg(KLAgoraLogText::escaped(url, KLAgoraLogText::kMessageChars));
        return;
    }
    addMessage(shown, false);
}

void KLChatView::onSendMessage()
{
    const QString text = ui->textEdit->toPlainText();
    if (text.trimmed().isEmpty())
        return;
    QString line = text;
    line.remove(QLatin1Char('\n'));
    addMessage(line, true);
    ui->textEdit->clear();
    send(kChatControl, QJsonObject{{QStringLiteral("userId"), m_ownUid}, {QStringLiteral("content"), line}}, 0);
}

void KLChatView::onGetInfo()
{
    const QVariant uid = ui->cmbInfo->currentData();
    if (!uid.isValid())
        return;
    KLAgoraLiveManager::instance().getUserAtrr(uid.toInt());
}

void KLChatView::onGetLog()
{
    const QVariant uid = ui->cmbLog->currentData();
    if (!uid.isValid())
        return;
    m_logRequests[currentLessonId()].insert(uid.toInt());
    send(kCmdControl, QJsonObject{{QStringLiteral("type"), QStringLiteral("getlog")}}, uid.toInt());
}

void KLChatView::onTextChanged()
{
    const QString text = ui->textEdit->toPlainText();
    const int length = text.size();
    if (length <= kMaxInputChars)
        return;
    const int excess = length - kMaxInputChars;
    const int cursor = ui->textEdit->textCursor().position();
    // The excess ends at the cursor: what was just typed or pasted. Text set without moving the cursor
    // there keeps its beginning instead.
    int end = cursor;
    int start = cursor - excess;
    if (start < 0) {
        start = kMaxInputChars;
        end = length;
    }
    // Never half a surrogate pair: a character that straddles the cut goes whole.
    if (start > 0 && start < length && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate())
        --start;
    if (end > 0 && end < length && text.at(end).isLowSurrogate() && text.at(end - 1).isHighSurrogate())
        ++end;
    const QString shortened = text.left(start) + text.mid(end);
    // Plain text back: the rich-text-guessing setter would turn a pasted "<b>x</b>" into bold x.
    ui->textEdit->setPlainText(shortened);
    QTextCursor moved = ui->textEdit->textCursor();
    moved.setPosition(qMin(start, shortened.size()));
    ui->textEdit->setTextCursor(moved);
}

void KLChatView::onUserAtrr(const QString& account, const QString& attrJson)
{
    bool known = false;
    const int uid = KLAgoraEnvelope::uidFromText(account, &known);
    const QVariant chosen = ui->cmbInfo->currentData();
    if (!known || !chosen.isValid() || uid != chosen.toInt())
        return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(attrJson.toUtf8(), &error);
    QString result;
    if (error.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject attributes = document.object();
        QStringList keys = attributes.keys();
        keys.sort();
        for (const QString& key : qAsConst(keys))
            result += key + QLatin1Char(':') + attributeText(attributes.value(key)) + QLatin1Char('\n');
    }
    if (result.isEmpty())
        result = ui->cmbInfo->currentText() + QStringLiteral(":用户不在线");
    addMessage(result, true);
}

void KLChatView::onCurLogUploaded(QString url, int classID)
{
    if (classID != currentLessonId())
        return;
    const QVector<int> askers = m_logAskers.take(classID);
    for (int asker : askers)
        send(kCmdControl,
             QJsonObject{{QStringLiteral("type"), QStringLiteral("returnLogUrl")}, {QStringLiteral("logurl"), url}},
             asker);
}

bool KLChatView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->textEdit && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Deferred: the editor inserts its line break first, and sending removes it again.
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            QTimer::singleShot(0, this, &KLChatView::onSendMessage);
    }
    return KLCommonDialog::eventFilter(watched, event);
}

void KLChatView::showEvent(QShowEvent* event)
{
    KLCommonDialog::showEvent(event);
    m_model->update();
    ui->listView->scrollToBottom();
    emit onReadMessage();
}
