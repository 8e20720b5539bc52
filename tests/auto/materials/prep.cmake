# Suites: prep.
