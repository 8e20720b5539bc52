# Suites of this piece are added here.
