# Suites of the classroom window.
