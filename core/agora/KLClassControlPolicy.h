#pragma once

#include <QString>
#include <QVariantMap>

// Who may ask what of a classroom. A live uid carries its user's role in its low three bits (uid mod 8,
// taken unsigned as the live service issues uids): 0 teacher, 1 student, 3 staff.
//
// Received "classcontrol" and "cmdcontrol" messages are obeyed only from the roles that may send their
// kind, and courseware control ("pptcontrol", and "statecontrol" but its catch-up requests 4 and 5) only
// from the teacher; the sender is the uid the transport vouches for, never a field of the content. The
// teacher's rights belong to the lesson's own teacher alone: another account with the teacher role (a
// second teacher placed in the room) has none of them. The check runs once per message, before any
// handler sees it. Every field is read as the handlers read it (KLMessageFields), so what the policy lets
// through means the same to them. Stateless; any thread.
class KLClassControlPolicy
{
public:
    enum Role
    {
        Teacher = 0,
        Student = 1,
        Staff = 3,
    };

    // The role part of a live uid (0 to 7).
    static int roleOf(int uid);

    // True when a message of this type and content may come from sender. roomTeacher is the live uid
    // of the lesson's teacher (from the lesson detail, as the room record keeps it); a sender with the
    // teacher role but another uid is no teacher here. Kinds the policy does not name, and other
    // message types, are let through (their receivers decide). A refused message is logged here with
    // the kind and both uids.
    static bool accepts(const QString& type, const QVariantMap& content, int sender, int roomTeacher);
};
