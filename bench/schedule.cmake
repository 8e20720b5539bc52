# Staff course list and lesson rows.
