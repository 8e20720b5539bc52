#pragma once

#include "KLAgoraLiveMessageHandler.h"
#include "KLCommonDialog.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <QVector>

class KLChatDelegate;
class KLChatModel;
class QEvent;
class QShowEvent;

namespace Ui {
class KLChatView;
}

// The classroom's text chat: a frameless top-level window that stays on top, lists the class's chat
// lines as bubbles and sends a typed line to the whole class ("chatcontrol"). Staff accounts also get
// a supervision panel: a participant's signalling attributes, and a pull of that participant's current
// log folder ("cmdcontrol" "getlog", answered with "returnLogUrl" to the asker alone).
//
// Starts hidden; registers itself as a classroom message handler for its whole life. The own live uid
// and role are those of the logged-in user when the window is built (one window per classroom).
// Main thread only.
class KLChatView : public KLCommonDialog, public KLAgoraLiveMessageHandler
{
    Q_OBJECT
public:
    // The input limit, in UTF-16 code units of the editor's plain text.
    static constexpr int kMaxInputChars = 200;

    explicit KLChatView(QWidget* parent);
    ~KLChatView() override;

    // Appends a line and scrolls to it; every line shown goes through here.
    void addMessage(const QString& text, bool mine);
    // Fills both staff pickers from the current room's users (name, live uid as Qt::UserRole data).
    void initRoomUserList();

    bool supportType(const QString& type) override;
    void onRcv(const QString& type, const QVariantMap& content, int sender, int target) override;

    // A "cmdcontrol" as JSON text: a "returnLogUrl" shows its address under the same address rule as a
    // received one, whoever the own user is.
    void onCmdControl(QString text);

signals:
    void onHideChatView();
    void onRcvMessage();
    void onReadMessage();

public slots:
    void onSendMessage();
    void onGetInfo();
    void onGetLog();
    void onTextChanged();
    void onUserAtrr(const QString& account, const QString& attrJson);
    void onCurLogUploaded(QString url, int classID);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The address a staff window may show for a received log address (an https address, or a path
    // taken below the log bucket); empty when it does not lie under deploy.json's https "logBucketUrl".
    static QString shownLogUrl(const QString& url);
    // Whether address lies under bucket: https both, the same host and port, no user part, below the
    // bucket's path without "." or ".." segments (plain or escaped), escaped slashes, query or
    // fragment, and nothing invisible or direction-changing in it.
    static bool isUnderLogBucket(const QString& address, const QString& bucket);
    // A received chat line cut to what the input allows, never inside a surrogate pair.
    static QString cutToInputLimit(const QString& text);
    static int currentLessonId();
    void showLogUrl(const QString& url);
    void closeView();

    Ui::KLChatView* ui = nullptr;
    KLChatModel* m_model = nullptr;
    KLChatDelegate* m_delegate = nullptr;
    int m_ownUid = -1;
    int m_ownRole = -1;
    // Who asked for the current log, per lesson id: the transport-vouched senders of "getlog". The
    // answer goes to them alone, once, when that lesson's upload is done.
    QHash<int, QVector<int>> m_logAskers;
    // Staff: whom this window sent "getlog", per lesson id, until their answer came.
    QHash<int, QSet<int>> m_logRequests;
    bool m_unaskedLogUrlLogged = false;
    bool m_scrollPending = false; // a scroll to the newest line is queued
};
