# Suites: records.
