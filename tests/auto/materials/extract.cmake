# Suites: extract.
