# Suites of the local media player.
