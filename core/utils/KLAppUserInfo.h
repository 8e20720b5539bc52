#pragma once

#include <QString>

// One user: the logged-in user or a participant of the current room. Plain value, copied freely.
struct KLAppUserInfo
{
    int role = -1;       // 0 teacher, 1 student, 3 employee (staff); -1 not set
    QString name;        // display name
    QString avatarUrl;   // picture address from the profile reply
    QString token;       // signalling token, as the server sent it
    QString profile;     // raw JSON text of a student's profile reply; empty for other roles
    int id = 0;          // user id of the school API
    int uid = -1;        // live uid in both live channels: id * 8 + role; -1 (role part 7) not set, no room user's
    int age = 0;         // a student's age (filled by the lesson lists); 0 for a teacher
    bool online = false; // in the media channel now (room users, kept by the video wall)
};
