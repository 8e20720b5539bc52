# Profile page, avatar upload, device test window and update dialog.
