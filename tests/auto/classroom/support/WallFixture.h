#pragma once

#include "KLAppUserInfo.h"

#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <QWidget>

#include <memory>

class FakeImEngine;
class FakeMediaEngine;
class KLVideoViewDelegate;
class Ui_KLClassRoomView;

// A classroom for the video wall's suites: the fake media and signalling engines installed in the
// live-class control, a room of one teacher and two students (and a staff member who is not on the
// room's list), config.ini under a fresh folder, and a plain widget carrying the classroom form.
//
// One fixture per test function; the engines are process-wide (the control keeps its media engine).
class WallFixture
{
public:
    static constexpr int kTeacher = 1000;  // role 0
    static constexpr int kStudentA = 1001; // role 1
    static constexpr int kStudentB = 1009; // role 1
    static constexpr int kStaff = 1003;    // role 3, not on the room's list
    static constexpr int kOutsider = 2000; // a teacher of another lesson
    static constexpr int kAbsent = 1017;   // a student of no lesson: no tile anywhere

    // Devices as "spk:Name=id,...;mic:...;cam:...".
    static const char* const kDevices;

    // A room user as the school API lists one: role and user id from the live uid.
    static KLAppUserInfo member(int uid, const QString& name);

    WallFixture();
    ~WallFixture();

    // Becomes the given user of the room: own user, live identity, devices and a signalling login.
    // Call before makeWall. The settings keys given are written to config.ini first.
    void enter(int ownUid, const QVariantMap& ini = {}, const QString& devices = kDevices);

    KLVideoViewDelegate* makeWall();
    KLVideoViewDelegate* wall() const { return m_wall.get(); }
    // Hands the wall over (a test that deletes it itself).
    KLVideoViewDelegate* releaseWall();

    // A "classcontrol" content arriving over the signalling channel from sender, through the
    // membership and role checks of the message dispatch.
    void receive(int sender, const QVariantMap& content, int target = 0);

    // Envelopes sent since the last clear, as "target content-json" (compact, keys sorted).
    QStringList sent() const;
    void clearSent();
    // Media engine calls about mutes, volumes and devices since the last clear.
    QStringList engineCalls() const;
    void clearCalls();

    // A tile's state as "mic on|off, pen on|off, reward <text>, hand shown|hidden, visible|hidden";
    // "no tile" without one.
    QString tileState(int uid) const;

    static FakeMediaEngine& engine();
    FakeImEngine* im() const { return m_im; }
    QWidget& window() { return m_window; }
    Ui_KLClassRoomView& form() { return *m_form; }
    // A widget of the form by its object name.
    template <typename T = QWidget> T* formWidget(const QString& name) { return m_window.findChild<T*>(name); }
    QString dataPath() const { return m_data.path(); }

private:
    QTemporaryDir m_data;
    QWidget m_window;
    std::unique_ptr<Ui_KLClassRoomView> m_form;
    FakeImEngine* m_im = nullptr;
    bool m_entered = false;
    std::unique_ptr<KLVideoViewDelegate> m_wall;
};
