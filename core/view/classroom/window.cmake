# The classroom window, which hosts the video wall, the chat and the courseware pane.
