# Suites of the profile page, avatar upload, device test and update dialog.
