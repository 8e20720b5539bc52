#pragma once

class QWidget;

// The classroom window of a class member process: made after the signalling join and shown on a screen
// as the lesson controller does. The window is deleted by its owner when it reports "EVT_ROOM_EVENT".
namespace ClassRoomHost {

QWidget* create();
void show(QWidget* room, int screen);

} // namespace ClassRoomHost
