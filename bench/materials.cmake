# Package preparation and the rows' progress.
