#pragma once

// Puts the program's own classroom window, material manager, materials window and dialogs behind the
// schedules' seams. Called once by main before the main window exists.
class KLScheduleProgram
{
public:
    static void install();
};
