#pragma once

#include "KLCoursewareView.h"

#include "AgoraFakes.h"
#include "KLAgoraEnvelope.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>

// What the courseware pane suites share: one live class per process on the recording fake
// engines, the room of the pane suites, and the pane itself on a page view without a web engine.
namespace PaneFixture {

// The room: teachers 1000 (the room teacher) and 1008, students 1001 and 1009. Staff (role 3) may
// enter any class without being listed: 2003 and 2011. 1017 is a student of another lesson.
constexpr int kTeacher = 1000;
constexpr int kTeacher2 = 1008;
constexpr int kStudent = 1001;
constexpr int kStudent2 = 1009;
constexpr int kStaff = 2003;
constexpr int kStaff2 = 2011;
constexpr int kOutsider = 1017;

// The own uid of each own role.
int ownUid(int role);

// The media engine of this process: the live-class facade keeps it for the whole run.
FakeMediaEngine& engine();

// The signalling engine the live class made last; null before the first is made.
extern QPointer<FakeImEngine> signalling;

// Settings under `appDataPath`; the program's logger started with Qt's messages left to the test
// (the chat dialog of the tool bar would start it otherwise); no poster frames and no decoding;
// the fake engines installed; panes built on FakeWebView.
void prepareProcess(const QString& appDataPath);

// Starts the live class as `uid` named `name`, joins the signalling of channel "77" and reports
// its login. False when no signalling engine was made.
bool joinLiveClass(int uid, const QString& name);

// The room of the pane suites on channel "77", with material 42.
void setRoom();

// What was sent on the signalling, oldest first; only messages of `type` when one is given.
QList<KLAgoraEnvelope::Parsed> sentEnvelopes(const QString& type = QString());
// Each sent message as "type action to target".
QStringList sentSummary();
// The media engine's mixer calls, oldest first.
QStringList mixerCalls();

// Through the live class: membership, the role policy and the transport's sender all apply. The
// envelope may claim another sender than the one the transport saw.
void deliver(const QString& type, const QString& contentJson, int sender, int target = 0, int claimedSender = 0);

// A pane of own role `role`, shown at `size`; delayed tasks go to `scheduler`, by default nowhere.
std::unique_ptr<KLCoursewareView> openPane(int role, const QSize& size = QSize(1000, 700),
                                           KLCoursewareView::Scheduler scheduler = {});

// Runs the deletions a destroyed pane left posted.
void flushDeletes();

bool writeFile(const QString& path, const QByteArray& bytes = QByteArray("x"));

} // namespace PaneFixture
