# The main window, schedules for each role, the staged class entry and lesson evaluations.
